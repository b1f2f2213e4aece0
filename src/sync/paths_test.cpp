#include "sync/paths.h"

#include <gtest/gtest.h>

#include "sync/safe_fs.h"

namespace ovra::sync {
namespace {

TEST(Paths, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {".", "."},           {"a/b/../c", "a/c"}, {"a//b/", "a/b"},
      {"/../x", "/x"},    {"../../x", "../../x"}, {"a/../..", ".."},  {"./a/./b", "a/b"},
      {"/", "/"},         {"//a", "/a"},        {"a/b/../../..", ".."}, {"../a/..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
  EXPECT_EQ(joinPath("base", "/etc/x"), "base/etc/x");
  EXPECT_EQ(joinPath("/base/", "a/../b"), "/base/b");
  EXPECT_EQ(baseName("sub/dir/data.bin"), "data.bin");
  EXPECT_EQ(baseName("dir/"), "dir");
  EXPECT_EQ(dirName("a/b/c"), "a/b");
  EXPECT_EQ(dirName("c"), ".");
}

TEST(Paths, Rel) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: no relative path exists
  };
  const Case cases[] = {
      {"a", "a/b/c", "b/c"},   {"a/b", "a/c", "../c"},  {"/a", "/a", "."},
      {".", "x", "x"},         {"/a", "b", nullptr},    {"..", "x", nullptr},
      {"a/b", "x", "../../x"}, {"/", "/etc", "etc"},
  };
  for (const auto& c : cases) {
    auto r = relPath(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(r) << c.base << " " << c.target;
    } else {
      ASSERT_TRUE(r) << c.base << " " << c.target;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Paths, Containment) {
  struct Case {
    const char* base;
    const char* p;
    const char* target;  // nullptr: refused
    const char* rel;
  };
  const Case cases[] = {
      {"base", "a/b", "base/a/b", "a/b"},
      {"base", "a/../b", "base/b", "b"},
      {"base", "/etc/x", "base/etc/x", "etc/x"},
      {"/abs/base", "/etc/x", "/abs/base/etc/x", "etc/x"},
      {"base", "../x", nullptr, nullptr},
      {"base", "a/../../x", nullptr, nullptr},
      {"base", "..", nullptr, nullptr},
      {"base", "../base/x", "base/x", "x"},  // climbs out and back: lexically inside
      {"base", "..x/y", "base/..x/y", "..x/y"},
      {"base", "", "base", "."},
      {"/", "../../etc", "/etc", "etc"},
      {".", "a", "a", "a"},
      {"..", "../x", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Contained out;
    const bool ok = containPath(c.base, c.p, out);
    if (c.target == nullptr) {
      EXPECT_FALSE(ok) << c.base << " + " << c.p;
      continue;
    }
    ASSERT_TRUE(ok) << c.base << " + " << c.p;
    EXPECT_EQ(out.target, c.target);
    EXPECT_EQ(out.rel, c.rel);
  }
}

// Paths from the peer that Windows would read as something else than names below the base.
TEST(Paths, WindowsNames) {
  struct Case {
    const char* p;
    bool refused;
  };
  const Case cases[] = {
      {"a/b.txt", false},
      {"docs/readme", false},
      {"a/../b", false},  // climbing is the containment rule's business
      {"/etc/x", false},
      {"./a", false},
      {"a\\b", true},  // a backslash inside a name
      {"dir/a\\..\\..\\x", true},
      {"c:x", true},  // a drive letter
      {"C:/Windows/x", true},
      {"a/file.txt:stream", true},  // a colon: an alternate data stream
      {"//server/share/x", true},  // UNC
      {"//?/C:/x", true},          // device prefix
      {"//./pipe/x", true},
      {"CON", true},  // reserved device names, any case, with or without an extension
      {"con", true},
      {"a/nul.txt", true},
      {"NUL.tar.gz", true},
      {"aux", true},
      {"prn.", true},
      {"COM1", true},
      {"lpt9.log", true},
      {"com\u00b9", true},
      {"conin$", true},
      {"CONOUT$.x", true},
      {"nul .txt", true},  // blanks before the dot do not count
      {"COM0", false},
      {"COM10", false},
      {"lpt", false},
      {"console", false},
      {"nul_file", false},
      {"auxiliary.txt", false},
      {"a.con", false},
      {"name.", true},  // trailing dots and blanks: Windows drops them
      {"dir./x", true},
      {"name ", true},
      {"a/b /c", true},
      {".hidden", false},
      {"a..b", false},
      {"a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsNameRefused(c.p), c.refused) << c.p;
  // Where local names are Windows names the containment rule refuses them too.
  Contained out;
  EXPECT_EQ(containPath("base", "a/nul.txt", out), !kWindowsNames);
  EXPECT_EQ(containPath("base", "a\\b", out), !kWindowsNames);
  EXPECT_TRUE(containPath("base", "a/b.txt", out));
}

}  // namespace
}  // namespace ovra::sync
