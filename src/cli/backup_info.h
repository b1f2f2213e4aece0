// `backup-info`: a backup file's manifest as a report or as JSON, or its bare snapshot stream,
// read offline. It never writes to the file.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "cli/options.h"
#include "sync/backup_file.h"

namespace ovra::cli {

Error backupInfo(BackupInfoConfig* cfg);

// Where the command's results go: a descriptor and the name its write errors carry.
struct OutputFile {
  int fd;
  std::string name;
};
// backupInfo with the results written to `out` instead of standard output.
Error backupInfoTo(const BackupInfoConfig& cfg, const OutputFile& out);

// Reads the length prefix and the manifest from `fd`, positioned at offset 0, and leaves it right
// after the manifest. `name` is the file's name in read errors.
Result<sync::backupManifest> readBackupManifest(int fd, const std::string& name);

// Writes the file's snapshot stream, without its manifest and decompressed when it is gzip, to
// `out`. `fd` is positioned at offset 0.
Error outputRawStream(int fd, const std::string& name, const OutputFile& out);

// 999, 1,000, 1,234,567; numbers below 1000 (negative ones included) as they are.
std::string formatNumber(int64_t n);

}  // namespace ovra::cli
