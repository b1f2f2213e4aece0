#include "client/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace ovra::client {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    ::unsetenv("OVRA_API_URL");
  }
  ovra::testing::TempDir dir;
};

TEST_F(ConfigTest, FolderFallbacks) {
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(getConfigDir(), dir.path() + "/ovra");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not usable: falls back to HOME
  EXPECT_EQ(getConfigDir(), "/home/u/.config/ovra");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(getConfigDir(), "/home/u/.config/ovra");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(getConfigDir(), ".config/ovra");
}

TEST_F(ConfigTest, LoadIsLenient) {
  struct Case { std::string file, vm, url; };
  const Case cases[] = {
      {R"({"default_vm": 5, "api_url": "http://x"})", "", "http://x"},
      {R"({"default_vm": "web1", "extra": [1,2]})", "web1", ""},
      {R"({"Default_VM": "web2", "API_URL": "u"})", "web2", "u"},
      {"not json", "", ""},
      {R"(["a"])", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    dir.write("ovra/config.json", c.file);
    Config cfg = loadConfig();
    EXPECT_EQ(cfg.DefaultVM, c.vm) << c.file;
    EXPECT_EQ(cfg.APIURL, c.url) << c.file;
  }
}

TEST_F(ConfigTest, SaveWritesIndentedOwnerOnlyFiles) {
  ASSERT_FALSE(saveConfig(Config{}));
  EXPECT_EQ(dir.read("ovra/config.json"), "{}");
  ASSERT_FALSE(saveConfig(Config{"web<1>", "https://h"}));
  EXPECT_EQ(dir.read("ovra/config.json"),
            "{\n  \"default_vm\": \"web\\u003c1\\u003e\",\n  \"api_url\": \"https://h\"\n}");
  ASSERT_FALSE(saveConfig(Config{"", "https://h"}));
  EXPECT_EQ(dir.read("ovra/config.json"), "{\n  \"api_url\": \"https://h\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(dir.file("ovra").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir.file("ovra/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, SaveFailsWhenFolderIsAFile) {
  dir.write("ovra", "x");
  EXPECT_TRUE(saveConfig(Config{"a", ""}));
}

TEST_F(ConfigTest, GetVMIDOrder) {
  EXPECT_EQ(getVMID(" given ").value(), " given ");
  auto none = getVMID("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no ovra specified and no default ovra configured (use -vm flag or run 'create' first)");
  ASSERT_FALSE(saveConfig(Config{"dflt", ""}));
  EXPECT_EQ(getVMID("").value(), "dflt");
}

TEST_F(ConfigTest, StartupResolution) {
  dir.write("ovra/token", "  tok123\n");
  dir.write("ovra/config.json", R"({"api_url": "http://from-config"})");
  initSettings();
  EXPECT_EQ(apiToken(), "tok123");
  EXPECT_EQ(apiURL(), "http://from-config");

  ::setenv("OVRA_API_URL", "http://from-env/", 1);
  initSettings();
  EXPECT_EQ(apiURL(), "http://from-env/");  // taken as it stands

  ::setenv("OVRA_API_URL", "", 1);  // empty counts as unset
  initSettings();
  EXPECT_EQ(apiURL(), "http://from-config");

  dir.write("ovra/token", " \n\t");
  dir.write("ovra/config.json", "{}");
  initSettings();
  EXPECT_EQ(apiToken(), "");
  EXPECT_EQ(apiURL(), kDefaultAPIURL);
  ::unsetenv("OVRA_API_URL");
}

}  // namespace
}  // namespace ovra::client
