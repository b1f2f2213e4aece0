#include "client/private_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "client/config.h"
#include "testing/temp_dir.h"

namespace ovra::client {
namespace {

constexpr uid_t kOtherUid = 65534;

class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    ::unsetenv("OVRA_API_URL");
    dir.write("ovra/token", "tok\n");
    dir.write("ovra/config.json", R"({"api_url": "http://from-config"})");
    ::chmod(dir.file("ovra").c_str(), 0700);
    ::chmod(dir.file("ovra/token").c_str(), 0600);
    ::chmod(dir.file("ovra/config.json").c_str(), 0600);
  }
  void TearDown() override { initSettings(); }
  ovra::testing::TempDir dir;
};

TEST_F(PrivateFilesTest, StartRefusesFilesOthersCouldWrite) {
  const uid_t me = ::geteuid();
  struct Case {
    std::string name;
    bool needsRoot;
    std::function<void(const ovra::testing::TempDir&)> spoil;
    std::string want;  // "" when the start succeeds; "@" stands for the folder
  };
  const std::string mine = "not by uid " + std::to_string(me);
  const Case cases[] = {
      {"untouched", false, [](auto&) {}, ""},
      {"config readable by all is fine", false, [](auto& d) { ::chmod(d.file("ovra/config.json").c_str(), 0644); }, ""},
      {"folder writable by all", false, [](auto& d) { ::chmod(d.file("ovra").c_str(), 0777); },
       "refusing @: writable by group or others (mode 0777)"},
      {"folder writable by group", false, [](auto& d) { ::chmod(d.file("ovra").c_str(), 0770); },
       "refusing @: writable by group or others (mode 0770)"},
      {"config writable by all", false, [](auto& d) { ::chmod(d.file("ovra/config.json").c_str(), 0666); },
       "refusing @/config.json: writable by group or others (mode 0666)"},
      {"token writable by group", false, [](auto& d) { ::chmod(d.file("ovra/token").c_str(), 0620); },
       "refusing @/token: writable by group or others (mode 0620)"},
      {"token is a link", false,
       [](auto& d) {
         d.write("elsewhere", "tok");
         ::unlink(d.file("ovra/token").c_str());
         ::symlink(d.file("elsewhere").c_str(), d.file("ovra/token").c_str());
       },
       "refusing @/token: it is a symbolic link"},
      {"token is a folder", false,
       [](auto& d) {
         ::unlink(d.file("ovra/token").c_str());
         ::mkdir(d.file("ovra/token").c_str(), 0700);
       },
       "refusing @/token: not a regular file"},
      {"folder of another user", true, [](auto& d) { ::chown(d.file("ovra").c_str(), kOtherUid, kOtherUid); },
       "refusing @: owned by uid 65534, " + mine},
      {"token of another user", true, [](auto& d) { ::chown(d.file("ovra/token").c_str(), kOtherUid, kOtherUid); },
       "refusing @/token: owned by uid 65534, " + mine},
      {"config of another user", true,
       [](auto& d) { ::chown(d.file("ovra/config.json").c_str(), kOtherUid, kOtherUid); },
       "refusing @/config.json: owned by uid 65534, " + mine},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && me != 0) continue;
    SetUp();
    c.spoil(dir);
    initSettings();
    const Error& e = settingsError();
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.message();
      EXPECT_EQ(apiToken(), "tok") << c.name;
      EXPECT_EQ(apiURL(), "http://from-config") << c.name;
      continue;
    }
    std::string want = c.want;
    want.replace(want.find('@'), 1, dir.file("ovra"));
    EXPECT_EQ(e.message(), want) << c.name;
    // Nothing read from a refused configuration is used.
    EXPECT_EQ(apiToken(), "") << c.name;
    EXPECT_EQ(apiURL(), kDefaultAPIURL) << c.name;
    // Put things back for the next case.
    ::unlink(dir.file("ovra/token").c_str());
    ::rmdir(dir.file("ovra/token").c_str());
    ::chown(dir.file("ovra").c_str(), me, ::getegid());
    ::chown(dir.file("ovra/config.json").c_str(), me, ::getegid());
  }
}

TEST_F(PrivateFilesTest, SavingRefusesAFolderOthersCanWrite) {
  ::chmod(dir.file("ovra").c_str(), 0777);
  const Error e = saveConfig(Config{"web1", ""});
  EXPECT_EQ(e.message(), "refusing " + dir.file("ovra") + ": writable by group or others (mode 0777)");
  EXPECT_EQ(dir.read("ovra/config.json"), R"({"api_url": "http://from-config"})");
}

TEST_F(PrivateFilesTest, ReplacingNeverWritesThroughWhatStoodThere) {
  // A link planted where the token goes: the file it names stays as it was.
  dir.write("victim", "precious");
  ::unlink(dir.file("ovra/token").c_str());
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("ovra/token").c_str()), 0);
  ASSERT_FALSE(replacePrivateFile(dir.file("ovra/token"), "new-token"));
  EXPECT_EQ(dir.read("victim"), "precious");
  struct stat st;
  ASSERT_EQ(::lstat(dir.file("ovra/token").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.read("ovra/token"), "new-token");

  // A file made beforehand for everybody to read and write, by another user when we can.
  dir.write("ovra/token", "old");
  ::chmod(dir.file("ovra/token").c_str(), 0666);
  if (::geteuid() == 0) ::chown(dir.file("ovra/token").c_str(), kOtherUid, kOtherUid);
  ASSERT_FALSE(replacePrivateFile(dir.file("ovra/token"), "fresh"));
  ASSERT_EQ(::lstat(dir.file("ovra/token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(dir.read("ovra/token"), "fresh");
  // No temporary file is left behind.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("ovra"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // token and config.json
}

}  // namespace
}  // namespace ovra::client
