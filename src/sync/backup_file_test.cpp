/*
 * Tests the backup file helpers against exact expected text. RFC 3339 times are parsed and written
 * back in their own offset, with and without fraction, and out-of-range or malformed times are
 * rejected. Unix seconds convert both ways, including before the epoch and at the year 9999. A
 * manifest decodes leniently and re-encodes in fixed key order, both compact and indented, and
 * each way a field can be of the wrong type or out of range must fail to decode.
 */
#include "sync/backup_file.h"

#include <gtest/gtest.h>

namespace ovra::sync {
namespace {

TEST(BackupTime, ParsesRFC3339AndWritesItBackUnconverted) {
  struct Case {
    const char* in;
    const char* whole;     // written without fraction; empty: does not parse
    const char* precise;   // written with as many fraction digits as needed
  } cases[] = {
      {"2024-03-01T10:20:30Z", "2024-03-01T10:20:30Z", "2024-03-01T10:20:30Z"},
      {"2024-03-01T10:20:30.5+02:00", "2024-03-01T10:20:30+02:00", "2024-03-01T10:20:30.5+02:00"},
      {"2024-03-01T10:20:30.120000-05:30", "2024-03-01T10:20:30-05:30", "2024-03-01T10:20:30.12-05:30"},
      {"2024-03-01T10:20:30.123456789123Z", "2024-03-01T10:20:30Z", "2024-03-01T10:20:30.123456789Z"},
      {"2024-03-01T10:20:30+00:00", "2024-03-01T10:20:30Z", "2024-03-01T10:20:30Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2023-02-29T00:00:00Z", "", ""},
      {"2024-04-31T00:00:00Z", "", ""},
      {"2024-03-01T24:00:00Z", "", ""},
      {"2024-03-01T10:60:00Z", "", ""},
      {"2024-03-01T10:20:60Z", "", ""},
      {"2024-13-01T10:20:30Z", "", ""},
      {"2024-03-01 10:20:30Z", "", ""},
      {"2024-03-01T10:20:30", "", ""},
      {"2024-03-01T10:20:30.Z", "", ""},
      {"2024-03-01T10:20:30+0200", "", ""},
      {"2024-03-01T10:20:30+24:00", "", ""},
      {"24-03-01T10:20:30Z", "", ""},
  };
  // A rejected case needs only whole to be empty; precise is not checked for it.
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    if (!*c.whole) {
      EXPECT_FALSE(t.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(formatRFC3339(*t, false), c.whole) << c.in;
    EXPECT_EQ(formatRFC3339(*t, true), c.precise) << c.in;
  }
  // The default BackupTime formats as the zero time, ending in "Z" since its offset is 0.
  EXPECT_EQ(formatRFC3339(BackupTime{}, true), "0001-01-01T00:00:00Z");
}

TEST(BackupTime, UnixClockBothWays) {
  struct Case {
    int64_t secs;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1709288430, "2024-03-01T10:20:30Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  // -1 takes the negative-remainder path of backupTimeFromUnix, and 951782400 lands on a leap day;
  // each time must return to its seconds through unixSeconds.
  for (const auto& c : cases) {
    const BackupTime t = backupTimeFromUnix(c.secs, 0);
    EXPECT_EQ(formatRFC3339(t, true), c.text);
    EXPECT_EQ(unixSeconds(t), c.secs);
  }
  // 12:20:30 at two hours east is the same instant as 10:20:30Z, since unixSeconds subtracts the
  // 7200-second offset.
  EXPECT_EQ(unixSeconds(*parseRFC3339("2024-03-01T12:20:30+02:00")), 1709288430);
}

// The input exercises the lenient rules: upper-case VERSION, a repeated snapshot, an unknown
// nested member, a null file entry, a total_size past 32 bits and a mode above INT32_MAX that
// still fits uint32.
constexpr const char* kManifest = R"({
  "VERSION": 2, "snapshot": "snap<1>&", "created_at": "2024-03-01T10:20:30.25+02:00",
  "pool": "tank", "datasets": ["tank/a", "tank/b"], "total_files": 1234567, "total_size": 9000000000,
  "files": [{"path": "a/c", "size": 2048, "mode": 420, "mod_time": "2024-01-01T00:00:00Z", "is_dir": false},
            {"path": "a", "size": 0, "mode": 2147484141, "mod_time": "2024-01-01T00:00:00.000000001Z", "is_dir": true},
            null],
  "unknown": {"nested": [1, 2, {"x": null}]}, "snapshot": "snap<2>&"
})";

TEST(BackupManifest, DecodesLenientlyAndEncodesEveryField) {
  auto m = parseBackupManifest(kManifest);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Version, 2);
  EXPECT_EQ(m->Snapshot, "snap<2>&");  // the last of two keys wins
  EXPECT_EQ(m->TotalSize, 9000000000);
  ASSERT_TRUE(m->Files.has_value());
  ASSERT_EQ(m->Files->size(), 3u);
  EXPECT_EQ((*m->Files)[2].Path, "");  // a null entry is an empty one
  // The output follows the fixed field order rather than the input's. It drops the unknown member,
  // escapes <, > and & in snapshot, keeps the .25 and one-nanosecond fractions, and writes the
  // null entry with every default.
  EXPECT_EQ(encodeBackupManifest(*m),
            R"({"version":2,"snapshot":"snap\u003c2\u003e\u0026","created_at":"2024-03-01T10:20:30.25+02:00",)"
            R"("pool":"tank","datasets":["tank/a","tank/b"],"total_files":1234567,"total_size":9000000000,)"
            R"("files":[{"path":"a/c","size":2048,"mode":420,"mod_time":"2024-01-01T00:00:00Z","is_dir":false},)"
            R"({"path":"a","size":0,"mode":2147484141,"mod_time":"2024-01-01T00:00:00.000000001Z","is_dir":true},)"
            R"({"path":"","size":0,"mode":0,"mod_time":"0001-01-01T00:00:00Z","is_dir":false}]})");
}

TEST(BackupManifest, IndentedWithAbsentAndEmptyLists) {
  // [] decodes to an empty list and null to an absent one, which must encode as [] and null.
  auto m = parseBackupManifest(R"({"snapshot":"s","datasets":[],"files":null})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(encodeBackupManifest(*m, "  "),
            "{\n"
            "  \"version\": 0,\n"
            "  \"snapshot\": \"s\",\n"
            "  \"created_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"pool\": \"\",\n"
            "  \"datasets\": [],\n"
            "  \"total_files\": 0,\n"
            "  \"total_size\": 0,\n"
            "  \"files\": null\n"
            "}\n");
  // One element in each list checks nested indentation, with every closing bracket at its opener's
  // level.
  backupManifest full;
  full.Datasets = std::vector<std::string>{"d"};
  full.Files = std::vector<backupFileEntry>{backupFileEntry{"x", 1, 2, {}, true}};
  EXPECT_EQ(encodeBackupManifest(full, "  "),
            "{\n"
            "  \"version\": 0,\n"
            "  \"snapshot\": \"\",\n"
            "  \"created_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"pool\": \"\",\n"
            "  \"datasets\": [\n"
            "    \"d\"\n"
            "  ],\n"
            "  \"total_files\": 0,\n"
            "  \"total_size\": 0,\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"x\",\n"
            "      \"size\": 1,\n"
            "      \"mode\": 2,\n"
            "      \"mod_time\": \"0001-01-01T00:00:00Z\",\n"
            "      \"is_dir\": true\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(BackupManifest, WrongTypesAndBadValuesDoNotDecode) {
  // Each case breaks one rule: a string, fraction or exponent for an int, a non-string or
  // unparsable time, a wrong list or element type, a value past int64 or uint32, a negative
  // unsigned, malformed JSON, or a top-level array.
  const char* bad[] = {
      R"({"version":"1"})",
      R"({"version":1.5})",
      R"({"version":1e3})",
      R"({"snapshot":5})",
      R"({"created_at":"yesterday"})",
      R"({"created_at":1700000000})",
      R"({"datasets":"a"})",
      R"({"datasets":[1]})",
      R"({"total_size":18446744073709551616})",
      R"({"files":{}})",
      R"({"files":["a"]})",
      R"({"files":[{"mode":-1}]})",
      R"({"files":[{"mode":4294967296}]})",
      R"({"files":[{"is_dir":"yes"}]})",
      R"({"files":[{"mod_time":"2024-01-01"}]})",
      R"({"version":1,})",
      R"({"version":1} x)",
      R"([])",
  };
  for (const char* b : bad) EXPECT_FALSE(parseBackupManifest(b).has_value()) << b;
  auto e = parseBackupManifest(R"({"version":"1"})");
  // The message names the JSON kind found, the dotted field path and the field's type name.
  EXPECT_EQ(e.error().message(), "json: cannot unmarshal string into field backupManifest.version of type int");
  // Null leaves a field as it was; "-0" fits an unsigned field.
  auto ok = parseBackupManifest(R"({"version":null,"pool":null,"files":[{"mode":-0,"mod_time":null}]})");
  ASSERT_TRUE(ok.has_value());
  // The entry decodes with Mode 0, so the null mod_time did not fail it.
  EXPECT_EQ((*ok->Files)[0].Mode, 0u);
}

}  // namespace
}  // namespace ovra::sync
