/*
 * Checks the record decoders' rules against concrete bodies: which key spellings and nulls are
 * accepted, integer ranges, and the exact error texts. It also checks the list handling of null
 * and of raw data members, and tabulates formatSize and formatBytes around their unit boundaries.
 */
#include "cli/records.h"

#include <gtest/gtest.h>

#include "cli/output.h"

namespace ovra::cli {
namespace {

TEST(Records, VMDecodingRules) {
  // The key "ID" fills ID, the null name stays empty, the unknown "extra" object is ignored, and
  // cid holds the uint32 maximum.
  auto vm = decodeVM(R"({"ID":"a","name":null,"cid":4294967295,"status":"running","extra":{}})");
  ASSERT_TRUE(vm) << vm.error().message();
  EXPECT_EQ(vm->ID, "a");
  EXPECT_EQ(vm->Name, "");
  EXPECT_EQ(vm->CID, 4294967295u);
  // Negative, overflowing, fractional and string cids, a numeric id, an array instead of an
  // object, an empty body and non-JSON text must each fail.
  for (const char* bad : {R"({"cid":-1})", R"({"cid":4294967296})", R"({"cid":1.5})", R"({"cid":"1"})",
                          R"({"id":5})", R"([])", "", "<html>"}) {
    EXPECT_FALSE(decodeVM(bad)) << bad;
  }
  EXPECT_EQ(decodeVM("").error().message(), "EOF");
  EXPECT_EQ(decodeVM(R"({"cid":-1})").error().message(),
            "json: cannot unmarshal number -1 into field VMResponse.cid of type uint32");
}

TEST(Records, ListsAcceptNullAndRejectObjects) {
  EXPECT_TRUE(decodeVMList("null")->empty());
  EXPECT_FALSE(decodeVMList(R"({"id":"a"})"));
  // The first data member keeps its exact text "1.50" and spacing, the second report has no data,
  // and the third keeps the text "null".
  auto reports = decodeReports(R"([{"timestamp":"t","message":"m","data":{"a": 1.50}},{"timestamp":"u"},{"data":null}])");
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 3u);
  EXPECT_EQ(reports->at(0).Data.value(), R"({"a": 1.50})");
  EXPECT_FALSE(reports->at(1).Data.has_value());
  EXPECT_EQ(reports->at(2).Data.value(), "null");
}

TEST(Records, Sessions) {
  auto s = decodeSessions(R"([{"name":"s1","command":"bash","created_at":"x","attached":true}])");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->at(0).Attached);
  EXPECT_FALSE(decodeSessions(R"([{"attached":"yes"}])"));
}

TEST(FormatSize, Table) {
  struct Case { int64_t n; const char* size; const char* bytes; };
  // Exact powers of 1024 switch units, while one byte less stays in the smaller unit, e.g. 1048575
  // gives "1024.0 KB". The two formatters differ only below 1 KB.
  const Case cases[] = {
      {512, "512 B", "512 bytes"},       {1024, "1.0 KB", "1.0 KB"},
      {1536, "1.5 KB", "1.5 KB"},        {1048575, "1024.0 KB", "1024.0 KB"},
      {1048576, "1.0 MB", "1.0 MB"},     {1073741823, "1024.0 MB", "1024.0 MB"},
      {1073741824, "1.0 GB", "1.0 GB"},  {5368709120, "5.0 GB", "5.0 GB"},
      {-5, "-5 B", "-5 bytes"},          {0, "0 B", "0 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatSize(c.n), c.size);
    EXPECT_EQ(formatBytes(c.n), c.bytes);
  }
}

}  // namespace
}  // namespace ovra::cli
