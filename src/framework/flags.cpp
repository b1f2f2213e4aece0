/*
 * Typed command-line flags for one command. The Var methods store the default in the caller's
 * variable, wrap it in a Value and register it by long name, short letter or both; Parse then
 * walks the arguments, setting values through Value::Set, collecting non-flag words, filling
 * positional fields and copying the results into the rest and unknown fields. Help text is built
 * from the same registry. Failures come back as errors built on the sentinels below; only help is
 * printed.
 */
#include "framework/flags.h"

#include <algorithm>
#include <iostream>

#include "base/quote.h"
#include "base/text.h"

namespace ovra::fw {

const Error ErrUnknownFlag = Error::New("unknown flag");
const Error ErrMissingValue = Error::New("flag needs an argument");
const Error ErrInvalidValue = Error::New("invalid flag value");
const Error ErrInvalidChoice = Error::New("invalid choice");
const Error ErrHelp = Error::New("help requested");
const Error ErrShowHelp = Error::New("show help");

namespace {

bool beginsWithDash(std::string_view s) { return !s.empty() && s[0] == '-'; }

std::string runeText(char32_t r) {
  std::string out;
  appendUtf8(out, r);
  return out;
}

}  // namespace

// Each invalid byte counts as one, and "é" counts as 1 though it is 2 bytes.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    decodeRune(s, i, w);
    i += w;
    ++n;
  }
  return n;
}

// Pads by code points so columns line up with non-ASCII text; a longer string is returned whole,
// never cut.
std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = runeCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cout) {}

std::unique_ptr<FlagSet> NewFlagSet(std::string name) {
  return std::make_unique<FlagSet>(std::move(name));
}

// DefValue is the value's text at registration, so the typed wrappers store the default before
// calling here. An empty name gives a short-only flag and a zero letter a long-only one;
// registering a name or letter again points its map entry at the new flag while allFlags_ keeps
// both.
void FlagSet::Var(std::unique_ptr<ovra::fw::Value> value, std::string_view name,
                  char32_t shortName, std::string_view usage) {
  auto flag = std::make_unique<Flag>();
  flag->DefValue = value->String();
  flag->Name = std::string(name);
  flag->Short = shortName;
  flag->Usage = std::string(usage);
  flag->Value = std::move(value);
  if (!flag->Name.empty()) flags_[flag->Name] = flag.get();
  if (shortName != 0) shortMap_[shortName] = flag.get();
  allFlags_.push_back(std::move(flag));
}

void FlagSet::BoolVar(bool* p, std::string_view name, char32_t shortName, bool def,
                      std::string_view usage) {
  *p = def;
  Var(newBoolValue(p), name, shortName, usage);
}

void FlagSet::IntVar(int64_t* p, std::string_view name, char32_t shortName, int64_t def,
                     std::string_view usage) {
  *p = def;
  Var(newIntValue(p), name, shortName, usage);
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name, char32_t shortName,
                          std::chrono::nanoseconds def, std::string_view usage) {
  *p = def;
  Var(newDurationValue(p), name, shortName, usage);
}

void FlagSet::StringVar(std::string* p, std::string_view name, char32_t shortName,
                        std::string_view def, std::string_view usage) {
  p->assign(def);
  Var(newStringValue(p), name, shortName, usage);
}

void FlagSet::ChoiceVar(std::string* p, std::string_view name, char32_t shortName,
                        std::string_view def, std::vector<std::string> choices,
                        std::string_view usage) {
  p->assign(def);
  Var(newChoiceValue(p, std::move(choices)), name, shortName, usage);
}

void FlagSet::StringArrayVar(std::vector<std::string>* p, std::string_view name,
                             char32_t shortName, std::optional<std::vector<std::string>> def,
                             std::string_view usage) {
  if (def) {
    *p = std::move(*def);
  } else {
    p->clear();
  }
  Var(newStringArrayValue(p), name, shortName, usage);
}

// The target vector is not reset here, so its current contents stand as the default.
void FlagSet::IntArrayVar(std::vector<int64_t>* p, std::string_view name, char32_t shortName,
                          std::string_view usage) {
  Var(newIntArrayValue(p), name, shortName, usage);
}

void FlagSet::BoolArrayVar(std::vector<bool>* p, std::string_view name, char32_t shortName,
                           std::string_view usage) {
  Var(newBoolArrayValue(p), name, shortName, usage);
}

// Setting a position again replaces its field.
void FlagSet::setPositional(int64_t position, PositionalField field) {
  posFields_.insert_or_assign(position, std::move(field));
}

const Flag* FlagSet::lookup(std::string_view longName) const {
  auto it = flags_.find(longName);
  return it == flags_.end() ? nullptr : it->second;
}

const Flag* FlagSet::lookupShort(char32_t letter) const {
  auto it = shortMap_.find(letter);
  return it == shortMap_.end() ? nullptr : it->second;
}

void FlagSet::collectUnknown(const std::vector<std::string>& args, size_t& i) {
  for (size_t k = i; k < args.size(); ++k) unknownFlags_.push_back(args[k]);
  // Everything from the current argument on is recorded as unknown rather than as an argument; i
  // is left on the last index so the caller's loop ends.
  i = args.size() - 1;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // Each call clears the collected arguments and unknowns, but values set by an earlier call stay.
  parsed_ = true;
  args_.clear();
  unknownFlags_.clear();

  // "-h" counts only while no flag owns the letter h, and "--help" only while no flag is named
  // help. With unknown flags allowed, help is skipped if a non-dash word is also present.
  if (!disableAutoHelp_) {
    bool helpRequested = false;
    bool otherArgs = false;
    for (const auto& a : args) {
      if (a == "--") break;
      if (a == "-h") {
        if (!lookupShort(U'h')) helpRequested = true;
      } else if (a == "--help") {
        if (!lookup("help")) helpRequested = true;
      } else if (!beginsWithDash(a)) {
        otherArgs = true;
      }
    }
    if (helpRequested && (!allowUnknownFlags_ || !otherArgs)) {
      ShowHelp();
      return ErrHelp;
    }
  }

  // "--" passes the rest through unchanged; a lone "-" is an ordinary argument.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.starts_with("--")) {
      if (Error err = parseLongFlag(std::string_view(a).substr(2), args, i)) return err;
    } else if (a.size() > 1 && a[0] == '-') {
      if (Error err = parseShortFlags(std::string_view(a).substr(1), args, i)) return err;
    } else {
      args_.push_back(a);
    }
  }

  // Negative positions and positions past the arguments are skipped without error. The rest field
  // gets all arguments, positional ones too: for {"web1","s1"} position 0 gets "web1" and rest
  // gets both.
  for (const auto& [position, field] : posFields_) {
    if (position < 0 || static_cast<uint64_t>(position) >= args_.size()) continue;
    if (Error err = field.Value(args_[static_cast<size_t>(position)])) {
      return newError("invalid value for position {}: {}", position, err);
    }
  }
  if (restField_) *restField_ = args_;
  if (unknownField_) *unknownField_ = unknownFlags_;
  return {};
}

Error FlagSet::parseLongFlag(std::string_view text, const std::vector<std::string>& args,
                             size_t& i) {
  std::string_view name = text;
  std::optional<std::string_view> given;
  // Splits at the first "=", so "--env=A=B" gives name env and value "A=B", and "--vm=" an empty
  // value.
  if (const size_t eq = text.find('='); eq != std::string_view::npos) {
    name = text.substr(0, eq);
    given = text.substr(eq + 1);
  }
  Flag* flag = nullptr;
  if (auto it = flags_.find(name); it != flags_.end()) flag = it->second;
  if (!flag) {
    if (allowUnknownFlags_) {
      collectUnknown(args, i);
      return {};
    }
    return errorf("{}: --{}", ErrUnknownFlag, name);
  }
  std::string_view value;
  if (flag->Value->IsBool()) {
    // A boolean never takes the next argument, so "--attach false" leaves "false" as an argument.
    value = given ? *given : std::string_view("true");
  } else if (given) {
    value = *given;
  } else {
    // The next argument is taken even if it begins with a dash: "--vm -x" sets vm to "-x".
    if (i + 1 >= args.size()) return errorf("{}: --{}", ErrMissingValue, name);
    value = args[++i];
  }
  if (Error err = flag->Value->Set(value)) {
    return errorf("{}: --{}: {}", ErrInvalidValue, name, err.message());
  }
  return {};
}

Error FlagSet::parseShortFlags(std::string_view text, const std::vector<std::string>& args,
                               size_t& i) {
  // Booleans in a group are set in turn; the first value flag takes the rest of the group
  // ("-vweb1" sets v to "web1") or else the next argument ("-v web1"), and ends the group.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t width = 1;
    const char32_t c = decodeRune(text, pos, width);
    const size_t next = pos + width;
    Flag* flag = nullptr;
    if (auto it = shortMap_.find(c); it != shortMap_.end()) flag = it->second;
    if (!flag) {
      if (allowUnknownFlags_) {
        // Booleans earlier in the group are already set when an unknown letter hands the rest
        // over.
        collectUnknown(args, i);
        return {};
      }
      return errorf("{}: -{}", ErrUnknownFlag, runeText(c));
    }
    if (flag->Value->IsBool()) {
      if (Error err = flag->Value->Set("true")) {
        return errorf("{}: -{}: {}", ErrInvalidValue, runeText(c), err.message());
      }
      pos = next;
      continue;
    }
    std::string_view value;
    if (next < text.size()) {
      size_t w2 = 1;
      const char32_t following = decodeRune(text, next, w2);
      auto it = shortMap_.find(following);
      // A glued value is refused when its first letter is itself a value-taking short flag: with v
      // and n both taking values, "-vn" reports v as missing its value.
      if (it != shortMap_.end() && !it->second->Value->IsBool()) {
        return errorf("{}: -{}", ErrMissingValue, runeText(c));
      }
      value = text.substr(next);
    } else {
      if (i + 1 >= args.size()) return errorf("{}: -{}", ErrMissingValue, runeText(c));
      value = args[++i];
    }
    if (Error err = flag->Value->Set(value)) {
      return errorf("{}: -{}: {}", ErrInvalidValue, runeText(c), err.message());
    }
    return {};
  }
  return {};
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  std::vector<const Flag*> sorted;
  sorted.reserve(allFlags_.size());
  for (const auto& f : allFlags_) sorted.push_back(f.get());
  // Long-named flags come first by name, then short-only ones by letter; the stable sort keeps
  // registration order among equal keys, and allFlags_ itself is not reordered.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) {
    const bool aLong = !a->Name.empty(), bLong = !b->Name.empty();
    if (aLong != bLong) return aLong;
    if (aLong) return a->Name < b->Name;
    return a->Short < b->Short;
  });
  for (const Flag* f : sorted) fn(*f);
}

std::string FlagSet::usageTail() const {
  std::string out;
  // The map is ordered by position, which is what the usage line shows; positions without a
  // field are simply absent, so a large position costs nothing.
  for (const auto& [position, field] : posFields_) {
    if (position < 0) continue;
    out += " <" + lowerASCII(field.Name) + ">";
  }
  if (restField_) out += " [arguments...]";
  return out;
}

std::string FlagSet::argumentsSection() const {
  // The section appears only if some non-negative position has usage text; then every non-negative
  // position is listed.
  bool anyUsage = false;
  for (const auto& [position, field] : posFields_) {
    if (position >= 0 && !field.Usage.empty()) anyUsage = true;
  }
  if (!anyUsage) return {};
  std::string out = "\nArguments:\n";
  for (const auto& [position, field] : posFields_) {
    if (position < 0) continue;
    const std::string entry = "  <" + lowerASCII(field.Name) + ">";
    if (field.Usage.empty()) {
      out += entry + "\n";
    } else {
      out += padRight(entry, 30) + " " + field.Usage + "\n";
    }
  }
  return out;
}

std::string FlagSet::optionsSection() const {
  std::string out;
  bool first = true;
  VisitAll([&](const Flag& f) {
    if (first) {
      out += "\nOptions:\n";
      first = false;
    }
    std::string entry;
    // Long-only entries are indented six spaces so their "--" lines up with the long names of "
    // -v, --vm" entries.
    if (f.Short != 0 && !f.Name.empty()) {
      entry = "  -" + runeText(f.Short) + ", --" + f.Name;
    } else if (f.Short != 0) {
      entry = "  -" + runeText(f.Short);
    } else {
      entry = "      --" + f.Name;
    }
    if (!f.Value->IsBool()) entry += " <" + f.Value->Type() + ">";
    // Without usage text the entry is neither padded nor followed by a default.
    if (f.Usage.empty()) {
      out += entry + "\n";
      return;
    }
    // Example: a boolean "  -a, --all" (11 code points) gets 19 spaces to reach column 30.
    // Defaults of "", "false" and "0" are not shown.
    out += padRight(entry, 30) + " " + f.Usage;
    if (!f.DefValue.empty() && f.DefValue != "false" && f.DefValue != "0") {
      out += " (default: " + f.DefValue + ")";
    }
    out += "\n";
  });
  return out;
}

void FlagSet::ShowHelp() const {
  std::string page;
  // The usage line appears only when the set has a name; the sections follow regardless.
  if (!name_.empty()) page = "Usage: " + name_ + " [options]" + usageTail() + "\n";
  page += argumentsSection();
  page += optionsSection();
  *out_ << page;
  out_->flush();
}

}  // namespace ovra::fw
