/*
 * Turns the declared fields of an options record into flag-set bindings, and converts argument
 * text into those fields. tagLookup parses key:"value" tag text pair by pair, and getTagValues
 * collects every occurrence of a key. FromStructFields reads each public field's tag to pick one
 * binding: positional, rest list, unknown list or flag. It recurses into embedded records and
 * passes the field's address to the matching FlagSet registration. setFieldValue writes through a
 * field's untyped target pointer, choosing the type by kind and bit width.
 */
#include "framework/infer.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

#include "base/duration.h"
#include "framework/strconv.h"
#include "base/text.h"

namespace ovra::fw {

namespace detail {

std::string demangle(const char* mangled) {
  int status = 0;
  // std::free accepts the null pointer returned on failure, and then the mangled name is returned
  // unchanged.
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && plain ? plain : mangled;
  std::free(plain);
  return out;
}

void inferFailed(const std::string& message) {
  // A malformed handler table is a programming error found at start-up, not a user error.
  std::fprintf(stderr, "%s\n", message.c_str());
  // Exit status 2 ends the program before any command runs.
  std::exit(2);
}

}  // namespace detail

// Example: for tag `long:"vm" short:"v"` and key "short", the first round reads name "long" with
// quoted text "vm" and does not match. The second round reads "short" and unquotes to "v".
std::optional<std::string> tagLookup(std::string_view tag, std::string_view key) {
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) break;

    // A key runs up to the colon; a space, a quote or a control character there is malformed.
    i = 0;
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' &&
           tag[i] != '"' && tag[i] != 0x7f) {
      ++i;
    }
    // An empty key, a key at the end of the text, or a key not followed directly by :" stops the
    // whole search. Pairs after a malformed one are never found.
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    const std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 1);

    // Starts at 1 to step over the opening quote. A backslash skips the next character, so an
    // escaped \" does not end the value.
    i = 1;
    while (i < tag.size() && tag[i] != '"') {
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) break;
    const std::string_view quoted = tag.substr(0, i + 1);
    tag.remove_prefix(i + 1);

    if (name == key) {
      std::string value;
      // Text that cannot be unquoted makes the key absent, even if a later pair has the same key.
      if (!unquoteString(quoted, value)) break;
      return value;
    }
  }
  return std::nullopt;
}

// Values keep their escapes, because the text between the quotes is copied as it stands. Example:
// `choice:"a" choice:"b"` gives {"a", "b"}.
std::vector<std::string> getTagValues(std::string_view tag, std::string_view key) {
  std::vector<std::string> values;
  const std::string search = std::string(key) + ":";
  size_t pos = 0;
  while (true) {
    const size_t found = tag.find(search, pos);
    if (found == std::string_view::npos) break;
    size_t i = found + search.size();
    // An occurrence without an opening quote ends the whole scan, not just that match.
    if (i >= tag.size() || tag[i] != '"') break;
    const size_t start = i + 1;
    size_t j = start;
    while (j < tag.size() && tag[j] != '"') {
      if (tag[j] == '\\') ++j;
      ++j;
    }
    if (j >= tag.size()) break;
    values.emplace_back(tag.substr(start, j - start));
    pos = j + 1;
  }
  return values;
}

namespace {

// An empty attribute value counts as absent.
std::optional<std::string> attr(const Field& f, std::string_view key) {
  auto v = tagLookup(f.tag, key);
  // Because an empty value counts as absent, default:"" behaves like no default, and long:"" falls
  // back to the lowercased name.
  if (v && v->empty()) return std::nullopt;
  return v;
}

template <class T>
T& at(const Field& f) {
  // The caller picks T from the field's kind and bits, and these must match the real type behind
  // target.
  return *static_cast<T*>(f.target);
}

// Stores a signed integer of the field's width.
void storeSigned(const Field& f, int64_t v) {
  // Widths 8, 16 and 32 select the narrow types. Any other width writes a full 64-bit value.
  switch (f.bits) {
    case 8: at<int8_t>(f) = static_cast<int8_t>(v); break;
    case 16: at<int16_t>(f) = static_cast<int16_t>(v); break;
    case 32: at<int32_t>(f) = static_cast<int32_t>(v); break;
    default: at<int64_t>(f) = v; break;
  }
}

void storeUnsigned(const Field& f, uint64_t v) {
  switch (f.bits) {
    case 8: at<uint8_t>(f) = static_cast<uint8_t>(v); break;
    case 16: at<uint16_t>(f) = static_cast<uint16_t>(v); break;
    case 32: at<uint32_t>(f) = static_cast<uint32_t>(v); break;
    default: at<uint64_t>(f) = v; break;
  }
}

}  // namespace

// Each branch converts first and writes only on success, so a failed conversion leaves the field
// unchanged. String text is stored as given, and unsupported kinds report the field's type name.
Error setFieldValue(const Field& field, std::string_view text) {
  switch (field.kind) {
    case FieldKind::Bool: {
      bool v = false;
      if (Error err = parseBool(text, v)) return err;
      at<bool>(field) = v;
      return {};
    }
    case FieldKind::Duration: {
      auto d = parseDuration(text);
      if (!d) return d.error();
      at<std::chrono::nanoseconds>(field) = *d;
      return {};
    }
    case FieldKind::PlatformInt:
    case FieldKind::SignedInt: {
      int64_t v = 0;
      if (Error err = parseInt(text, field.bits, v)) return err;
      storeSigned(field, v);
      return {};
    }
    case FieldKind::UnsignedInt: {
      uint64_t v = 0;
      if (Error err = parseUint(text, field.bits, v)) return err;
      storeUnsigned(field, v);
      return {};
    }
    case FieldKind::Float: {
      double v = 0;
      if (Error err = parseFloat(text, field.bits, v)) return err;
      // A 32-bit float field gets the value narrowed to float; every other width is stored as
      // double.
      if (field.bits == 32) {
        at<float>(field) = static_cast<float>(v);
      } else {
        at<double>(field) = v;
      }
      return {};
    }
    case FieldKind::String:
      at<std::string>(field).assign(text);
      return {};
    default:
      return newError("unsupported type: {}", field.typeName);
  }
}

Error FromStructFields(FlagSet& flags, const Fields& fields) {
  for (const Field& f : fields) {
    if (!f.isPublic) continue;
    if (f.kind == FieldKind::Embedded) {
      if (Error err = FromStructFields(flags, f.embedded)) return err;
      continue;
    }

    if (auto position = attr(f, "position")) {
      int64_t pos = 0;
      // A position that is not an integer, or is negative, skips the field entirely; it does not
      // fall through to become a flag.
      if (parseInt(*position, 64, pos) || pos < 0) continue;
      const std::string usage = attr(f, "usage").value_or(attr(f, "description").value_or(""));
      // The lambda captures a copy of the Field, so it stays valid after the loop. The copy's
      // target still points into the record.
      Field binding = f;
      flags.setPositional(pos, PositionalField{
                                   f.name, usage,
                                   [binding](std::string_view text) {
                                     return setFieldValue(binding, text);
                                   },
                                   f.typeName});
      continue;
    }
    if (attr(f, "rest")) {
      // A rest or unknown declaration on a field that is not a string list drops the field without
      // any binding.
      if (f.kind == FieldKind::StringList) flags.setRestField(&at<std::vector<std::string>>(f));
      continue;
    }
    if (attr(f, "unknown")) {
      if (f.kind == FieldKind::StringList) flags.setUnknownField(&at<std::vector<std::string>>(f));
      continue;
    }

    // Without a long attribute, the name is the lowercased field name: "MaxCount" becomes
    // "maxcount".
    const std::string longName = attr(f, "long").value_or(lowerASCII(f.name));
    char32_t shortName = 0;
    // Only a one-byte short value counts. A longer value, including a multi-byte letter, leaves
    // the flag with no short name.
    if (auto s = attr(f, "short"); s && s->size() == 1) {
      shortName = static_cast<unsigned char>((*s)[0]);
    }
    if (longName.empty() && shortName == 0) continue;
    const std::optional<std::string> def = attr(f, "default");
    const std::string defText = def.value_or("");
    // The last usage fallback is the field name plus " value", for example "Port value".
    const std::string usage = attr(f, "usage").value_or(
        attr(f, "description").value_or(f.name + " value"));

    switch (f.kind) {
      case FieldKind::Bool: {
        bool v = false;
        // A missing or unparsable default turns into false.
        if (parseBool(defText, v)) v = false;
        flags.BoolVar(&at<bool>(f), longName, shortName, v, usage);
        break;
      }
      case FieldKind::PlatformInt: {
        // A default beyond the 64-bit range clamps to the nearest limit, as the conversion does.
        int64_t v = 0;
        (void)parseInt(defText, 64, v);
        flags.IntVar(&at<int64_t>(f), longName, shortName, v, usage);
        break;
      }
      case FieldKind::Duration: {
        auto d = parseDuration(defText);
        flags.DurationVar(&at<std::chrono::nanoseconds>(f), longName, shortName,
                          d ? *d : std::chrono::nanoseconds(0), usage);
        break;
      }
      // Optional kinds take no default. They are registered through Var with their own value
      // kinds.
      case FieldKind::OptBool:
        flags.Var(newBoolPtrValue(&at<std::optional<bool>>(f)), longName, shortName, usage);
        break;
      case FieldKind::OptInt:
        flags.Var(newIntPtrValue(&at<std::optional<int64_t>>(f)), longName, shortName, usage);
        break;
      case FieldKind::OptDuration:
        flags.Var(newDurationPtrValue(&at<std::optional<std::chrono::nanoseconds>>(f)), longName,
                  shortName, usage);
        break;
      case FieldKind::OptString:
        flags.Var(newStringPtrValue(&at<std::optional<std::string>>(f)), longName, shortName,
                  usage);
        break;
      case FieldKind::BoolList:
        flags.BoolArrayVar(&at<std::vector<bool>>(f), longName, shortName, usage);
        break;
      case FieldKind::IntList:
        flags.IntArrayVar(&at<std::vector<int64_t>>(f), longName, shortName, usage);
        break;
      // The default is split at each comma: "a,b" gives {"a", "b"} and "a," gives {"a", ""}. With
      // no default, list stays absent.
      case FieldKind::StringList: {
        std::optional<std::vector<std::string>> list;
        if (def) {
          list.emplace();
          size_t start = 0;
          while (true) {
            const size_t comma = def->find(',', start);
            if (comma == std::string::npos) {
              list->push_back(def->substr(start));
              break;
            }
            list->push_back(def->substr(start, comma - start));
            start = comma + 1;
          }
        }
        flags.StringArrayVar(&at<std::vector<std::string>>(f), longName, shortName,
                             std::move(list), usage);
        break;
      }
      case FieldKind::String: {
        // When any choice:"..." values appear, the field becomes a choice flag with defText as its
        // default; otherwise it becomes a plain string flag.
        std::vector<std::string> choices = getTagValues(f.tag, "choice");
        if (!choices.empty()) {
          flags.ChoiceVar(&at<std::string>(f), longName, shortName, defText, std::move(choices),
                          usage);
        } else {
          flags.StringVar(&at<std::string>(f), longName, shortName, defText, usage);
        }
        break;
      }
      default:
        // Other integer widths, floats, other optionals and lists, non-embedded records: these
        // are not flags (a positional declaration can still convert the numeric ones).
        break;
    }
  }
  return {};
}

}  // namespace ovra::fw
