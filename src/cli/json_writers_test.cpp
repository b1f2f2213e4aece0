// Every place the client writes JSON goes through the one string writer, so a text with the
// characters where encoders differ comes out the same everywhere.
#include <gtest/gtest.h>

#include "base/text.h"
#include "cli/backup.h"
#include "cli/exec.h"
#include "cli/proxy.h"
#include "cli/terminal_channel.h"
#include "client/config.h"
#include "sync/backup_file.h"
#include "sync/wire_json.h"

namespace ovra::cli {
namespace {

TEST(JsonWriters, EveryPlaceEscapesTheSameWay) {
  const std::string tricky = "a<b>&c\b\f\x01\xe2\x80\xa8\xff\"\\";
  const std::string want = jsonString(tricky);
  ASSERT_EQ(want, R"("a\u003cb\u003e\u0026c\b\f\u0001\u2028\ufffd\"\\")");

  client::Config cfg;
  cfg.DefaultVM = tricky;
  sync::FileChunkChecksums sums;
  sums.Path = tricky;
  sync::backupManifest manifest;
  manifest.Snapshot = tricky;
  const struct {
    const char* place;
    std::string text;
  } places[] = {
      {"exec init message", execInitMessage(tricky, 0, 0, tricky, false)},
      {"shell init message", initMessage(tricky, 80, 24, tricky, false, false)},
      {"proxy init message", proxyInitMessage(tricky, 80)},
      {"backup init message", backupInitMessage(tricky)},
      {"config.json", client::encodeConfig(cfg)},
      {"checksums", sync::toJson(sums)},
      {"backup manifest", sync::encodeBackupManifest(manifest, "  ")},
  };
  for (const auto& p : places) {
    EXPECT_NE(p.text.find(want), std::string::npos) << p.place << ": " << p.text;
    // The raw characters never pass unescaped.
    EXPECT_EQ(p.text.find('<'), std::string::npos) << p.place;
    EXPECT_EQ(p.text.find('\b'), std::string::npos) << p.place;
  }
}

}  // namespace
}  // namespace ovra::cli
