// The backup file: a 4-byte big-endian manifest length, the manifest as JSON, then the snapshot
// stream (gzip-compressed or not). The service writes these files, the client stores and sends
// them back unchanged and inspects them offline; both sides decode and encode the manifest here,
// so the two agree on every byte of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovra::sync {

// Largest manifest a backup file may announce.
inline constexpr uint32_t kMaxManifestSize = 100u * 1024 * 1024;

// An RFC 3339 time kept as written: the wall-clock fields in the offset it was given in, never
// converted. The default value is the zero time, 0001-01-01T00:00:00Z.
struct BackupTime {
  int year = 1, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int32_t offsetSeconds = 0;  // east of UTC

  friend bool operator==(const BackupTime&, const BackupTime&) = default;
};

// "2006-01-02T15:04:05Z", "…+02:00", an optional fraction of any length (digits past the ninth
// are dropped). Fields out of range (a 31st of April, hour 24, second 60) do not parse.
std::optional<BackupTime> parseRFC3339(std::string_view s);
// With `fraction`, as many fraction digits as the time needs (none for whole seconds); without,
// whole seconds. A zero offset is written "Z".
std::string formatRFC3339(const BackupTime& t, bool fraction);
// A time from the Unix clock, in UTC, and back (seconds; the nanoseconds are t.nanos).
BackupTime backupTimeFromUnix(int64_t seconds, int32_t nanos);
int64_t unixSeconds(const BackupTime& t);

struct backupFileEntry {
  std::string Path;
  int64_t Size = 0;
  uint32_t Mode = 0;
  BackupTime ModTime;
  bool IsDir = false;
};

struct backupManifest {
  int64_t Version = 0;
  std::string Snapshot;
  BackupTime CreatedAt;
  std::string Pool;
  std::optional<std::vector<std::string>> Datasets;  // nullopt: absent (written as null)
  int64_t TotalFiles = 0;
  int64_t TotalSize = 0;
  std::optional<std::vector<backupFileEntry>> Files;  // nullopt: absent (written as null)
};

// Decodes a manifest the lenient way record decoders read JSON: keys matched without regard to
// case (the last one wins), unknown keys ignored, null leaving a field as it was. A value of the
// wrong JSON type, a number that does not fit its field, or a time that is not an RFC 3339
// string fails.
Result<backupManifest> parseBackupManifest(std::string_view json);

// Encodes every field in the order above. `indent` empty: compact, on one line; otherwise each
// key on its own line, indented by `indent` per level, with a line feed at the end. <, > and &
// inside strings are written \u003c, \u003e and \u0026.
std::string encodeBackupManifest(const backupManifest& m, std::string_view indent = {});

}  // namespace ovra::sync
