/*
 * Reads and writes backup manifests as JSON, together with the time type they carry. parseRFC3339
 * and formatRFC3339 convert between text and BackupTime, while backupTimeFromUnix and unixSeconds
 * convert BackupTime to and from Unix seconds. parseBackupManifest walks the tree that json::parse
 * returns and sends each member, matched by key without regard to case, to a typed decoder. These
 * decoders leave the field untouched on null and name the dotted field path in their errors.
 * encodeBackupManifest writes the fields in a fixed order through the Out writer, which tracks
 * nesting depth and whether the current container already has items, so that it can place commas,
 * newlines and indents.
 */
#include "sync/backup_file.h"

#include <strings.h>

#include <charconv>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "base/json_raw.h"
#include "base/text.h"

namespace ovra::sync {

namespace {

// Gregorian rule: 2024 and 2000 are leap years, 2023 and 1900 are not.
bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must be 1 to 12 because kDays is indexed with month - 1; parseRFC3339 checks that range
// before calling.
int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// Reads exactly n decimal digits starting at at into out; returns false when the text is too short
// or a character is not a digit, and in that case out may already be partly written.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<BackupTime> parseRFC3339(std::string_view s) {
  BackupTime t;
  // At least 20 characters: 19 for the date and time plus at least one for a zone. This also keeps
  // the read of s[19] below in bounds.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (!digits(s, 0, 4, t.year) || !digits(s, 5, 2, t.month) || !digits(s, 8, 2, t.day) ||
      !digits(s, 11, 2, t.hour) || !digits(s, 14, 2, t.minute) || !digits(s, 17, 2, t.second)) {
    return std::nullopt;
  }
  // Short-circuit evaluation reaches daysIn only once month is known to be 1 to 12.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysIn(t.month, t.year) || t.hour > 23 ||
      t.minute > 59 || t.second > 59) {
    return std::nullopt;
  }
  size_t i = 19;
  if (s[i] == '.') {
    ++i;
    const size_t start = i;
    int32_t nanos = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Only the first nine fraction digits count, and later ones are consumed and dropped. E.g.
      // ".5" reads nanos 5 from one digit, and the loop below scales it by 10 eight times to
      // 500000000.
      if (i - start < 9) nanos = nanos * 10 + (s[i] - '0');
      ++i;
    }
    // A dot with no digits after it, as in "10:20:30.Z", fails.
    if (i == start) return std::nullopt;
    for (size_t k = i - start; k < 9; ++k) nanos *= 10;
    t.nanos = nanos;
  }
  // The rest must be exactly "Z" or a six-character offset; an empty rest, left when the fraction
  // ends the text, fails the size check.
  std::string_view zone = s.substr(i);
  if (zone == "Z") return t;
  int oh, om;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !digits(zone, 1, 2, oh) ||
      !digits(zone, 4, 2, om) || oh > 23 || om > 59) {
    return std::nullopt;
  }
  // "-05:30" gives (5 * 3600 + 30 * 60) * -1 = -19800 seconds.
  t.offsetSeconds = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  return t;
}

std::string formatRFC3339(const BackupTime& t, bool fraction) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.year, t.month, t.day, t.hour,
                                t.minute, t.second);
  // Trailing zeros are trimmed: nanos 120000000 formats as "120000000" and is cut to ".12"; zero
  // nanos writes no fraction at all.
  if (fraction && t.nanos != 0) {
    std::string f = fmt::format("{:09d}", t.nanos);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // A zero offset, whether parsed from "Z" or "+00:00", is written as "Z".
  if (t.offsetSeconds == 0) return out + "Z";
  const int off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
  // -19800 seconds writes "-05:30", from 19800 / 3600 = 5 and 19800 % 3600 / 60 = 30.
  return out + fmt::format("{}{:02d}:{:02d}", t.offsetSeconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
}

BackupTime backupTimeFromUnix(int64_t seconds, int32_t nanos) {
  // C++ division truncates toward zero, so seconds -1 gives days 0 and rem -1. The adjustment
  // below turns that into day -1 with rem 86399, that is 1969-12-31T23:59:59.
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from a day count (H. Hinnant's algorithm).
  days += 719468;
  // days was shifted by a constant that unixSeconds subtracts again. Eras are 146097 days, or 400
  // years, and the year found is March-based, so months 1 and 2 add one to it below.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  BackupTime t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>(rem % 3600 / 60);
  t.second = static_cast<int>(rem % 60);
  // nanos is stored as given; the result always has offset 0, that is UTC.
  t.nanos = nanos;
  return t;
}

// Works from the wall-clock fields and subtracts offsetSeconds, so 12:20:30+02:00 and 10:20:30Z
// give the same count; t.nanos is not used.
int64_t unixSeconds(const BackupTime& t) {
  // Days from a civil date (H. Hinnant's algorithm).
  const int64_t y = t.year - (t.month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (t.month + (t.month > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second - t.offsetSeconds;
}

namespace {

using json::Kind;
using json::Value;

// Numbers are described with their literal, e.g. "number 1.5"; other kinds by kindName.
Error typeError(const Value& v, std::string_view field, std::string_view type) {
  const std::string what = v.kind == Kind::Number ? fmt::format("number {}", v.raw) : json::kindName(v.kind);
  return newError("json: cannot unmarshal {} into field {} of type {}", what, field, type);
}

// Integers as a strict decoder takes them: a literal without fraction or exponent that fits.
template <class T>
Error decodeInt(const Value& v, std::string_view field, std::string_view type, T& out) {
  // A null leaves out unchanged; only a Number literal that from_chars reads completely and that
  // fits T is stored.
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::Number) return typeError(v, field, type);
  T n{};
  const char* first = v.raw.data();
  const char* last = first + v.raw.size();
  if constexpr (std::is_unsigned_v<T>) {
    // from_chars for an unsigned T does not take a minus sign, so negative literals are settled
    // here before it runs.
    if (*first == '-') {
      // "-0" is zero; any other negative number does not fit.
      if (v.raw.find_first_not_of("-0") == std::string_view::npos) {
        out = 0;
        return {};
      }
      return typeError(v, field, type);
    }
  }
  auto [end, ec] = std::from_chars(first, last, n);
  // end != last rejects a fraction or exponent such as "1.5" or "1e3", since from_chars stops at
  // the '.' or 'e'; ec reports a literal outside T's range.
  if (ec != std::errc() || end != last) return typeError(v, field, type);
  out = n;
  return {};
}

Error decodeString(const Value& v, std::string_view field, std::string& out) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::String) return typeError(v, field, "string");
  out = v.str();
  return {};
}

Error decodeBool(const Value& v, std::string_view field, bool& out) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::Bool) return typeError(v, field, "bool");
  // raw holds the literal, so any Bool other than "true" reads as false.
  out = v.raw == "true";
  return {};
}

Error decodeTime(const Value& v, std::string_view field, BackupTime& out) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::String) return typeError(v, field, "time");
  auto t = parseRFC3339(v.str());
  if (!t) return newError("parsing time {} as RFC 3339 in field {}: invalid time", v.raw, field);
  out = *t;
  return {};
}

bool keyIs(const std::string& key, std::string_view name) {
  // Lengths must match before strncasecmp runs, so "VERSION" matches "version" but "versions" does
  // not.
  return key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0;
}

// A null element leaves e at its defaults; unknown keys match no branch, leave err empty and are
// skipped.
Error decodeEntry(const Value& v, backupFileEntry& e) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::Object) return typeError(v, "backupManifest.files", "backupFileEntry");
  for (const auto& [k, m] : v.members) {
    Error err;
    if (keyIs(k, "path")) err = decodeString(m, "backupManifest.files.path", e.Path);
    else if (keyIs(k, "size")) err = decodeInt(m, "backupManifest.files.size", "int64", e.Size);
    else if (keyIs(k, "mode")) err = decodeInt(m, "backupManifest.files.mode", "uint32", e.Mode);
    else if (keyIs(k, "mod_time")) err = decodeTime(m, "backupManifest.files.mod_time", e.ModTime);
    else if (keyIs(k, "is_dir")) err = decodeBool(m, "backupManifest.files.is_dir", e.IsDir);
    if (err) return err;
  }
  return {};
}

}  // namespace

Result<backupManifest> parseBackupManifest(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  backupManifest m;
  // A JSON null document yields a manifest with every field at its default.
  if (doc->kind == Kind::Null) return m;
  if (doc->kind != Kind::Object) {
    return fail(newError("json: cannot unmarshal {} into value of type backupManifest", json::kindName(doc->kind)));
  }
  // Members are handled in order, so a key repeated later overwrites the earlier value, and the
  // first failing member ends decoding.
  for (const auto& [k, v] : doc->members) {
    Error err;
    if (keyIs(k, "version")) {
      err = decodeInt(v, "backupManifest.version", "int", m.Version);
    } else if (keyIs(k, "snapshot")) {
      err = decodeString(v, "backupManifest.snapshot", m.Snapshot);
    } else if (keyIs(k, "created_at")) {
      err = decodeTime(v, "backupManifest.created_at", m.CreatedAt);
    } else if (keyIs(k, "pool")) {
      err = decodeString(v, "backupManifest.pool", m.Pool);
    } else if (keyIs(k, "datasets")) {
      // Unlike the scalar fields, a null list resets the field to absent instead of leaving it as
      // it was.
      if (v.kind == Kind::Null) {
        m.Datasets.reset();
      } else if (v.kind != Kind::Array) {
        err = typeError(v, "backupManifest.datasets", "[]string");
      } else {
        // The list is sized up front; decoding stops at the first bad element, and that error is
        // returned after the assignment.
        std::vector<std::string> list(v.elements.size());
        for (size_t i = 0; i < v.elements.size() && !err; ++i) {
          err = decodeString(v.elements[i], "backupManifest.datasets", list[i]);
        }
        m.Datasets = std::move(list);
      }
    } else if (keyIs(k, "total_files")) {
      err = decodeInt(v, "backupManifest.total_files", "int", m.TotalFiles);
    } else if (keyIs(k, "total_size")) {
      err = decodeInt(v, "backupManifest.total_size", "int64", m.TotalSize);
    } else if (keyIs(k, "files")) {
      if (v.kind == Kind::Null) {
        m.Files.reset();
      } else if (v.kind != Kind::Array) {
        err = typeError(v, "backupManifest.files", "[]backupFileEntry");
      } else {
        std::vector<backupFileEntry> list(v.elements.size());
        for (size_t i = 0; i < v.elements.size() && !err; ++i) err = decodeEntry(v.elements[i], list[i]);
        m.Files = std::move(list);
      }
    }
    if (err) return fail(err);
  }
  return m;
}

namespace {

// Writes members and elements the way an indenting JSON encoder does.
class Out {
 public:
  // indent_ is a view, so the text passed in must outlive this writer; encodeBackupManifest passes
  // its own argument.
  explicit Out(std::string_view indent) : indent_(indent) {}

  // first_ records that the container being written has no items yet; open sets it so the first
  // item gets no comma.
  void open(char c) {
    s_.push_back(c);
    ++level_;
    first_ = true;
  }
  // level_ drops before the newline so the closing bracket lines up with its opener's line; an
  // empty container gets no newline and closes as "{}" or "[]".
  void close(char c) {
    --level_;
    if (!first_) newline();
    s_.push_back(c);
    first_ = false;
  }
  // Before a member or element.
  void item() {
    // E.g. for the second key of an object at level 1 with indent "  ", this writes ",\n  ".
    if (!first_) s_.push_back(',');
    newline();
    first_ = false;
  }
  void key(std::string_view k) {
    item();
    s_ += jsonString(k);
    // Compact output separates key and value with ":", indented output with ": ".
    s_ += indent_.empty() ? ":" : ": ";
  }
  void raw(std::string_view v) {
    s_ += v;
    first_ = false;
  }
  // Writes "[]" without open and close; the preceding key already cleared first_, so the next key
  // still gets its comma.
  void emptyArray() { s_ += "[]"; }
  std::string& str() { return s_; }

 private:
  void newline() {
    if (indent_.empty()) return;
    s_.push_back('\n');
    for (int i = 0; i < level_; ++i) s_ += indent_;
  }
  std::string_view indent_;
  std::string s_;
  int level_ = 0;
  bool first_ = true;
};

// Times are always written with fraction, so nanoseconds survive a decode and encode round trip.
void writeTime(Out& o, const BackupTime& t) { o.raw(jsonString(formatRFC3339(t, true))); }

}  // namespace

std::string encodeBackupManifest(const backupManifest& m, std::string_view indent) {
  Out o(indent);
  o.open('{');
  o.key("version");
  o.raw(std::to_string(m.Version));
  o.key("snapshot");
  o.raw(jsonString(m.Snapshot));
  o.key("created_at");
  writeTime(o, m.CreatedAt);
  o.key("pool");
  o.raw(jsonString(m.Pool));
  o.key("datasets");
  // Absent is written null and an empty list as [], so the two stay distinct through encode and
  // decode.
  if (!m.Datasets) {
    o.raw("null");
  } else if (m.Datasets->empty()) {
    o.emptyArray();
  } else {
    o.open('[');
    for (const auto& d : *m.Datasets) {
      o.item();
      o.raw(jsonString(d));
    }
    o.close(']');
  }
  o.key("total_files");
  o.raw(std::to_string(m.TotalFiles));
  o.key("total_size");
  o.raw(std::to_string(m.TotalSize));
  o.key("files");
  if (!m.Files) {
    o.raw("null");
  } else if (m.Files->empty()) {
    o.emptyArray();
  } else {
    o.open('[');
    for (const auto& f : *m.Files) {
      o.item();
      o.open('{');
      o.key("path");
      o.raw(jsonString(f.Path));
      o.key("size");
      o.raw(std::to_string(f.Size));
      o.key("mode");
      o.raw(std::to_string(f.Mode));
      o.key("mod_time");
      writeTime(o, f.ModTime);
      o.key("is_dir");
      o.raw(f.IsDir ? "true" : "false");
      o.close('}');
    }
    o.close(']');
  }
  o.close('}');
  // Only indented output ends in a line feed.
  if (!indent.empty()) o.str().push_back('\n');
  return std::move(o.str());
}

}  // namespace ovra::sync
