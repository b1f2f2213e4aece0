// The engine's pieces used together the way both directions of a sync use them: manifests on
// both sides, the comparison, deltas for large changed files, a tar stream for the rest, and
// deletion of surplus paths. A second comparison afterwards must find nothing to do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sync/delta.h"
#include "sync/manifest.h"
#include "sync/paths.h"
#include "sync/tar.h"
#include "sync/test_util.h"
#include "sync/wire_json.h"

namespace ovra::sync {
namespace {

using testing::TempDir;

struct Transfer {
  size_t deltaBytes = 0;
  size_t tarBytes = 0;
  DiffResult plan;
};

// One sync from src to dst, with every record passing through its wire form.
Transfer syncTree(const std::string& src, const std::string& dst) {
  Transfer t;
  auto local = BuildManifest(src);
  auto remote = BuildManifest(dst);
  EXPECT_TRUE(local && remote);
  auto remoteWire = parseManifest(toJson(*remote));
  EXPECT_TRUE(remoteWire);
  t.plan = DiffWithDelta(*local, *remoteWire, DeltaThreshold);
  for (const auto& rel : t.plan.deltaNeeded) {
    auto sums = ChunkFileBeneath(dst, rel);
    EXPECT_TRUE(sums) << rel;
    sums->Path = rel;
    auto frame = EncodeLengthPrefixed(toJson(*sums));
    auto payload = DecodeLengthPrefixed(frame);
    auto received = parseFileChunkChecksums(*payload);
    EXPECT_TRUE(received);
    auto delta = ComputeDelta(joinPath(src, rel), *received);
    EXPECT_TRUE(delta) << rel;
    t.deltaBytes += delta->size();
    const std::string deltaFrame = EncodeLengthPrefixed(*delta);
    Error e = ApplyDeltaBeneath(dst, rel, *DecodeLengthPrefixed(deltaFrame));
    EXPECT_FALSE(e) << e.message();
  }
  if (!t.plan.smallNeeded.empty()) {
    std::string archive;
    Error e = PackFiles(archive, src, t.plan.smallNeeded);
    EXPECT_FALSE(e) << e.message();
    t.tarBytes = archive.size();
    e = UnpackFiles(archive, dst);
    EXPECT_FALSE(e) << e.message();
  }
  auto deleted = parsePathList(toJson(t.plan.deleted));
  EXPECT_TRUE(deleted);
  Error e = DeleteFiles(dst, *deleted);
  EXPECT_FALSE(e) << e.message();
  return t;
}

TEST(Engine, SyncBringsTreeUpToDateAndSecondRunFindsNothing) {
  TempDir d;
  const std::string src = d / "src", dst = d / "dst";
  testing::makeDirs(src + "/docs/deep");
  testing::makeDirs(dst + "/old-dir/inner");
  testing::makeDirs(dst + "/docs");
  std::string big = testing::writeLcgFile(src + "/big.bin", 400000);
  big.replace(200000, 7, "CHANGED");
  testing::writeFile(dst + "/big.bin", big);  // differs in one place: goes as a delta
  testing::writeFile(src + "/docs/a.txt", "new text");
  testing::writeFile(dst + "/docs/a.txt", "old");
  testing::writeFile(src + "/docs/deep/b", std::string(5000, 'b'), 0755);
  testing::writeFile(dst + "/old-dir/inner/x", "surplus");
  testing::writeFile(dst + "/gone.txt", "surplus");
  testing::writeFile(src + "/real.txt", "linked");
  testing::symlinkTo("real.txt", src + "/link.txt");

  ::testing::internal::CaptureStderr();
  Transfer first = syncTree(src, dst);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.plan.deltaNeeded, (std::vector<std::string>{"big.bin"}));
  EXPECT_EQ(first.plan.smallNeeded,
            (std::vector<std::string>{"docs/a.txt", "docs/deep/b", "link.txt", "real.txt"}));
  EXPECT_EQ(first.plan.deleted,
            (std::vector<std::string>{"gone.txt", "old-dir", "old-dir/inner", "old-dir/inner/x"}));
  EXPECT_LT(first.deltaBytes, 80000u);  // a few chunks, not the 400000-byte file

  EXPECT_EQ(testing::readFile(dst + "/big.bin"), testing::lcgData(400000));
  EXPECT_EQ(testing::readFile(dst + "/docs/a.txt"), "new text");
  EXPECT_EQ(testing::permOf(dst + "/docs/deep/b"), 0755u);
  EXPECT_EQ(testing::readFile(dst + "/link.txt"), "linked");
  EXPECT_FALSE(testing::exists(dst + "/old-dir"));
  EXPECT_FALSE(testing::exists(dst + "/gone.txt"));

  ::testing::internal::CaptureStderr();
  Transfer second = syncTree(src, dst);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(second.plan.smallNeeded.empty());
  EXPECT_TRUE(second.plan.deltaNeeded.empty());
  EXPECT_TRUE(second.plan.deleted.empty());
}

}  // namespace
}  // namespace ovra::sync
