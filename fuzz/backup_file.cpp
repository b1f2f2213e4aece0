// The backup file offline: the manifest reader and the bare-stream writer of backup-info on
// arbitrary files, and the manifest's JSON decoder and encoder.
#include <fcntl.h>
#include <unistd.h>

#include "cli/backup_info.h"
#include "fuzz_util.h"
#include "sync/backup_file.h"

using namespace ovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::bytes(data, size);

  int fd = fuzz::memFile(in);
  auto manifest = cli::readBackupManifest(fd, "fuzz.backup");
  if (manifest) {
    // A manifest that was read encodes to JSON that reads back the same.
    std::string json = sync::encodeBackupManifest(*manifest);
    auto back = sync::parseBackupManifest(json);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(sync::encodeBackupManifest(*back) == json);
    FUZZ_CHECK(sync::encodeBackupManifest(*back, "  ") == sync::encodeBackupManifest(*manifest, "  "));
  }
  ::close(fd);

  fd = fuzz::memFile(in);
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  FUZZ_CHECK(sink >= 0);
  (void)cli::outputRawStream(fd, "fuzz.backup", cli::OutputFile{sink, "standard output"});
  ::close(sink);
  ::close(fd);

  // The manifest decoder on the whole input as JSON.
  if (auto m = sync::parseBackupManifest(in)) {
    std::string json = sync::encodeBackupManifest(*m);
    auto back = sync::parseBackupManifest(json);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(sync::encodeBackupManifest(*back) == json);
  }
  return 0;
}
