/*
 * Checks how FromStruct turns a record's Fields declarations into a FlagSet. It covers which
 * members become long or short flags, which become positionals, which are dropped without an
 * error, and which defaults are written back into the record at registration. Later tests parse
 * argument lists through that FlagSet and compare the record's members and the error texts,
 * building a fresh record and FlagSet for each case so no state carries over. The last two tests
 * call the tag readers, tagLookup and getTagValues, directly on raw tag strings.
 */
#include "framework/infer.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>


namespace ovra::fw {
namespace {

using Args = std::vector<std::string>;

// Embedded into Tagged through embed(&base): its Region member shows up in Tagged's set as
// --region and -R, and parsing writes into t.base.Region.
struct Base {
  std::string Region;
  auto fields() { return Fields{{"Region", &Region, R"(long:"region" short:"R" usage:"Region")"}}; }
};

// A signed integer type of another width or name than the platform int (std::int64_t): `long
// long` where std::int64_t is `long` (Linux), `long` where it is `long long` (Windows).
using OtherSignedInt = std::conditional_t<std::is_same_v<long long, std::int64_t>, long, long long>;

// One member per registration rule under test: the first test shows that 18 of them become flags,
// one becomes the single positional, and the rest are left out entirely.
struct Tagged {
  Base base;
  std::string Owner;
  std::string Password;
  bool DisablePTY = false;
  std::string VM;
  std::string Neg;
  std::string Bad;
  std::string RestStr;
  std::string Two;
  std::string Format;
  std::vector<std::string> Tags;
  // Starts true so the test can see registration overwrite it with false when the default text is
  // not boolean text.
  bool Yes = true;
  double Ratio = 0;
  std::int64_t Count = 0;
  std::chrono::nanoseconds Timeout{0};
  // Not registered as a flag, unlike the std::int64_t Count beside it, so "--big" is an unknown
  // flag.
  OtherSignedInt Big = 0;
  int Small = 0;
  std::optional<bool> Maybe;
  std::optional<std::int64_t> Limit;
  std::optional<std::chrono::nanoseconds> Deadline;
  std::optional<std::string> Label;
  std::optional<int> Narrow;
  std::vector<int> Ints32;
  std::vector<std::int64_t> Ports;
  std::vector<bool> Bits;
  std::map<std::string, int> Table;
  bool Verbose = false;
  std::string Empty;
  std::string hidden;
  auto fields() {
    // Neg (position "-1") and Bad (position "x") become neither positionals nor flags. RestStr
    // sets no rest field because it is a plain string. Two keeps its flag but loses the two-letter
    // short name. Empty's blank tags fall back like absent ones.
    return Fields{
        embed(&base),
        {"Owner", &Owner},
        {"Password", &Password, R"(long:"set" short:"s" usage:"Set a specific password")"},
        {"DisablePTY", &DisablePTY, R"(short:"T" usage:"Disable")"},
        {"VM", &VM, R"(position:"0" long:"vm" short:"v" usage:"Ovra")"},
        {"Neg", &Neg, R"(position:"-1" long:"neg")"},
        {"Bad", &Bad, R"(position:"x" long:"bad")"},
        {"RestStr", &RestStr, R"(rest:"true")"},
        {"Two", &Two, R"(short:"ab")"},
        {"Format", &Format, R"(long:"format" choice:"json" choice:"table" default:"json" usage:"Output")"},
        {"Tags", &Tags, R"(default:"a,b")"},
        {"Yes", &Yes, R"(default:"yes")"},
        {"Ratio", &Ratio, R"(long:"ratio")"},
        {"Count", &Count, R"(default:"99999999999999999999")"},
        {"Timeout", &Timeout, R"(default:"1m30s")"},
        {"Big", &Big},
        {"Small", &Small},
        {"Maybe", &Maybe},
        {"Limit", &Limit},
        {"Deadline", &Deadline},
        {"Label", &Label},
        {"Narrow", &Narrow},
        {"Ints32", &Ints32},
        {"Ports", &Ports, R"(default:"1,2")"},
        {"Bits", &Bits},
        {"Table", &Table},
        {"Verbose", &Verbose, R"(description:"Be chatty")"},
        {"Empty", &Empty, R"(long:"" short:"" usage:"")"},
        {"hidden", &hidden, "", Private},
    };
  }
};

TEST(FromStruct, DeclarationsBecomeFlagsPositionalsAndNothingElse) {
  Tagged t;
  FlagSet fs;
  // FromStruct returns an Error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(FromStruct(fs, &t));

  // With no tag, usage falls back to "<Field> value" and the long name to the lowercased field
  // name; def is compared with the Flag's DefValue text.
  struct Expect { std::string name; char32_t shortName; std::string type, usage, def; };
  const Expect flags[] = {
      {"region", 'R', "string", "Region", ""},
      {"owner", 0, "string", "Owner value", ""},
      {"set", 's', "string", "Set a specific password", ""},
      {"disablepty", 'T', "bool", "Disable", "false"},
      {"two", 0, "string", "Two value", ""},
      {"format", 0, "json|table", "Output", "json"},
      {"tags", 0, "value,...", "Tags value", "a,b"},
      {"yes", 0, "bool", "Yes value", "false"},
      {"count", 0, "int", "Count value", "9223372036854775807"},
      {"timeout", 0, "duration", "Timeout value", "1m30s"},
      {"maybe", 0, "bool", "Maybe value", ""},
      {"limit", 0, "int", "Limit value", ""},
      {"deadline", 0, "duration", "Deadline value", ""},
      {"label", 0, "string", "Label value", ""},
      {"ports", 0, "int", "Ports value", ""},
      {"bits", 0, "bool", "Bits value", ""},
      {"verbose", 0, "bool", "Be chatty", "false"},
      {"empty", 0, "string", "Empty value", ""},
  };
  for (const auto& e : flags) {
    const Flag* f = fs.lookup(e.name);
    ASSERT_NE(f, nullptr) << e.name;
    EXPECT_EQ(f->Short, e.shortName) << e.name;
    EXPECT_EQ(f->Value->Type(), e.type) << e.name;
    EXPECT_EQ(f->Usage, e.usage) << e.name;
    EXPECT_EQ(f->DefValue, e.def) << e.name;
  }
  // Counting through VisitAll proves that no member beyond the listed ones was registered.
  size_t count = 0;
  fs.VisitAll([&](const Flag&) { ++count; });
  EXPECT_EQ(count, std::size(flags));
  // Positional, badly positioned, rest, private and unsupported-type members must all be missing.
  // The unsupported types here are double, the other signed width, int, optional<int>, vector<int>
  // and map.
  for (const char* absent : {"vm", "neg", "bad", "reststr", "ratio", "big", "small", "narrow",
                             "ints32", "table", "hidden"}) {
    EXPECT_EQ(fs.lookup(absent), nullptr) << absent;
  }
  // 'v' is VM's short name, which a positional does not register. 'a' shows that the short "ab"
  // was dropped, not cut to its first letter.
  EXPECT_EQ(fs.lookupShort('v'), nullptr);
  EXPECT_EQ(fs.lookupShort('a'), nullptr);

  // VM is the only usable position, and its usage tag carries over to the positional entry.
  ASSERT_EQ(fs.posFields().size(), 1u);
  EXPECT_EQ(fs.posFields().at(0).Name, "VM");
  EXPECT_EQ(fs.posFields().at(0).Usage, "Ovra");
  EXPECT_FALSE(fs.hasRestField());
  EXPECT_FALSE(fs.allowUnknownFlags());

  // Defaults were written into the record at registration.
  EXPECT_EQ(t.Format, "json");
  EXPECT_EQ(t.Tags, (Args{"a", "b"}));
  EXPECT_FALSE(t.Yes);  // "yes" is not boolean text
  // The default overflows int64, and registration stores the clamped maximum rather than failing.
  EXPECT_EQ(t.Count, std::numeric_limits<std::int64_t>::max());
  // "1m30s" is 60 + 30 = 90 seconds.
  EXPECT_EQ(t.Timeout, std::chrono::seconds(90));
  EXPECT_TRUE(t.Ports.empty());  // integer lists ignore the default
  EXPECT_FALSE(t.Maybe.has_value());
}

TEST(FromStruct, ParsedCommandLineReachesTheRecord) {
  Tagged t;
  FlagSet fs;
  ASSERT_FALSE(FromStruct(fs, &t));
  // Values may be glued with '=' or follow as the next argument. A value starting with '-', such
  // as -3, is still taken as the value of --limit. --maybe takes no value at all.
  ASSERT_FALSE(fs.Parse({"web1", "--tags", "x", "--tags=y,z", "-R", "eu", "--format", "table",
                         "--maybe", "--limit", "-3", "--deadline", "2s", "--label=", "--ports", "8",
                         "--bits=false", "--owner", "me"}));
  // The only bare word lands in VM, the single positional.
  EXPECT_EQ(t.VM, "web1");
  EXPECT_EQ(t.Tags, (Args{"x", "y", "z"}));  // first use replaced the default, then appended
  EXPECT_EQ(t.base.Region, "eu");
  EXPECT_EQ(t.Format, "table");
  EXPECT_EQ(t.Maybe, std::optional<bool>(true));
  EXPECT_EQ(t.Limit, std::optional<std::int64_t>(-3));
  EXPECT_EQ(t.Deadline, std::optional<std::chrono::nanoseconds>(std::chrono::seconds(2)));
  // "--label=" sets the optional to an empty string, which differs from leaving it unset.
  EXPECT_EQ(t.Label, std::optional<std::string>(""));
  // Unlike the registration default, an explicit --ports value does reach the integer list.
  EXPECT_EQ(t.Ports, (std::vector<std::int64_t>{8}));
  EXPECT_EQ(t.Bits, (std::vector<bool>{false}));
  EXPECT_EQ(t.Owner, "me");

  struct Case { Args args; std::string err; };
  // Members skipped at registration (ratio, vm with its short v, hidden, big) are reported as
  // unknown flags, not as bad values.
  const Case failures[] = {
      {{"--format", "yaml"}, R"(invalid flag value: --format: invalid choice: "yaml" (valid: json, table))"},
      {{"--ratio", "1.5"}, "unknown flag: --ratio"},
      {{"--vm", "x"}, "unknown flag: --vm"},
      {{"-v", "x"}, "unknown flag: -v"},
      {{"--hidden", "x"}, "unknown flag: --hidden"},
      {{"--big", "1"}, "unknown flag: --big"},
  };
  // Only the bad choice is also checked against the ErrInvalidValue sentinel; the other cases are
  // compared by message alone.
  for (const auto& c : failures) {
    Tagged r;
    FlagSet f;
    ASSERT_FALSE(FromStruct(f, &r));
    Error err = f.Parse(c.args);
    EXPECT_EQ(err.message(), c.err);
    if (c.args[0] == "--format") {
      EXPECT_TRUE(isError(err, ErrInvalidValue));
    }
  }
}

// One positional of each convertible scalar type, at positions 0 to 10. "+10" shows that a leading
// plus sign is accepted in a position tag.
struct Positions {
  bool B = false;
  int8_t I8 = 0;
  std::int64_t I = 0;
  long long I64 = 0;
  uint16_t U16 = 0;
  std::uint64_t U = 0;
  float F32 = 0;
  double F64 = 0;
  std::chrono::nanoseconds D{0};
  std::string S;
  int Slot = 0;
  auto fields() {
    return Fields{{"B", &B, R"(position:"0")"},    {"I8", &I8, R"(position:"1")"},
                  {"I", &I, R"(position:"2")"},    {"I64", &I64, R"(position:"3")"},
                  {"U16", &U16, R"(position:"4")"}, {"U", &U, R"(position:"5")"},
                  {"F32", &F32, R"(position:"6")"}, {"F64", &F64, R"(position:"7")"},
                  {"D", &D, R"(position:"8")"},    {"S", &S, R"(position:"9")"},
                  {"Slot", &Slot, R"(position:"+10")"}};
  }
};

TEST(SetFieldValue, PositionalsConvertByTheFieldType) {
  Positions p;
  FlagSet fs;
  ASSERT_FALSE(FromStruct(fs, &p));
  ASSERT_EQ(fs.posFields().size(), 11u);
  // One accepted text per position, several at a type's edge: the int8 minimum, the long long
  // maximum, and the uint16 and uint64 maxima.
  const Args good = {"true", "-128", "-9", "9223372036854775807", "65535", "18446744073709551615",
                     "1.5", "-2.25e3", "1m", "text", "-7"};
  // "--" keeps the negative numbers from being read as flags.
  Args all = {"--"};
  all.insert(all.end(), good.begin(), good.end());
  ASSERT_FALSE(fs.Parse(all));
  EXPECT_TRUE(p.B);
  EXPECT_EQ(p.I8, -128);
  EXPECT_EQ(p.I, -9);
  EXPECT_EQ(p.I64, std::numeric_limits<long long>::max());
  EXPECT_EQ(p.U16, 65535);
  EXPECT_EQ(p.U, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(p.F32, 1.5f);
  EXPECT_EQ(p.F64, -2250.0);
  EXPECT_EQ(p.D, std::chrono::minutes(1));
  EXPECT_EQ(p.S, "text");
  EXPECT_EQ(p.Slot, -7);

  struct Case { size_t position; std::string text, err; };
  const Case cases[] = {
      {0, "yes", R"(invalid value for position 0: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {1, "128", R"(invalid value for position 1: strconv.ParseInt: parsing "128": value out of range)"},
      {2, "1.0", R"(invalid value for position 2: strconv.ParseInt: parsing "1.0": invalid syntax)"},
      {3, "9223372036854775808", R"(invalid value for position 3: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {4, "65536", R"(invalid value for position 4: strconv.ParseUint: parsing "65536": value out of range)"},
      {5, "-1", R"(invalid value for position 5: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {6, "1e39", R"(invalid value for position 6: strconv.ParseFloat: parsing "1e39": value out of range)"},
      {7, "abc", R"(invalid value for position 7: strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {8, "10", R"(invalid value for position 8: time: missing unit in duration "10")"},
      {10, "2147483648", R"(invalid value for position 10: strconv.ParseInt: parsing "2147483648": value out of range)"},
  };
  // Each case passes the good texts for the earlier positions plus one bad text at the position
  // under test, so the message names that position. The bit width comes from the field type, so
  // 2147483648 overflows the 32-bit int Slot at position 10.
  for (const auto& c : cases) {
    Positions r;
    FlagSet f;
    ASSERT_FALSE(FromStruct(f, &r));
    Args args = {"--"};
    args.insert(args.end(), good.begin(), good.begin() + static_cast<std::ptrdiff_t>(c.position));
    args.push_back(c.text);
    EXPECT_EQ(f.Parse(args).message(), c.err) << c.position;
  }
}

// A record with a single positional of type T, used to see how the positional converter treats T.
template <class T>
struct One {
  T V{};
  auto fields() { return Fields{{"V", &V, R"(position:"0" usage:"the value")"}}; }
};

// Returns the Parse message, which is empty when conversion succeeds. "--" makes the text the
// positional even if it starts with '-'.
template <class T>
std::string positionalError(std::string_view text) {
  One<T> r;
  FlagSet f;
  EXPECT_FALSE(FromStruct(f, &r));
  return f.Parse({"--", std::string(text)}).message();
}

// Optionals, lists and records are refused as positionals, even though some of the same types work
// as flags. The message names them in *T and []T form, and other types by their demangled C++
// name.
TEST(SetFieldValue, OtherTypesAreReportedByName) {
  EXPECT_EQ(positionalError<std::optional<bool>>("true"),
            "invalid value for position 0: unsupported type: *bool");
  EXPECT_EQ(positionalError<std::vector<std::string>>("a"),
            "invalid value for position 0: unsupported type: []string");
  EXPECT_EQ(positionalError<std::optional<std::chrono::nanoseconds>>("1s"),
            "invalid value for position 0: unsupported type: *time.Duration");
  EXPECT_EQ(positionalError<std::vector<std::int64_t>>("1"),
            "invalid value for position 0: unsupported type: []int");
  EXPECT_EQ(positionalError<Base>("x"),
            "invalid value for position 0: unsupported type: ovra::fw::(anonymous namespace)::Base");
  // Types the framework knows convert without complaint.
  EXPECT_EQ(positionalError<unsigned char>("255"), "");
  EXPECT_EQ(positionalError<short>("-32768"), "");
}

// Neg and Bad, whose position tags are negative or not a number, leave no entry, so VM is the only
// key.
TEST(FromStruct, UnusablePositionsAreSkippedEntirely) {
  Tagged t;
  FlagSet fs;
  ASSERT_FALSE(FromStruct(fs, &t));
  for (const auto& [pos, field] : fs.posFields()) EXPECT_EQ(field.Name, "VM") << pos;
}

// Exercises the unknown and rest bindings, including an unknown tag on a member of the wrong type.
struct WithUnknown {
  std::vector<std::string> Extra;
  std::string RestWrong;
  std::vector<std::string> Rest;
  auto fields() {
    return Fields{{"Extra", &Extra, R"(unknown:"true")"},
                  {"RestWrong", &RestWrong, R"(unknown:"yes")"},
                  {"Rest", &Rest, R"(rest:"1")"}};
  }
};

// unknown:"true" on a string list turns on allowUnknownFlags, and rest:"1" on a string list
// becomes the rest field. RestWrong, a plain string tagged unknown:"yes", gets no flag.
TEST(FromStruct, UnknownAndRestBindings) {
  WithUnknown w;
  FlagSet fs;
  ASSERT_FALSE(FromStruct(fs, &w));
  EXPECT_TRUE(fs.allowUnknownFlags());
  EXPECT_TRUE(fs.hasRestField());
  EXPECT_EQ(fs.lookup("restwrong"), nullptr);
  ASSERT_FALSE(fs.Parse({"a", "--x", "b"}));
  // The unknown --x took "b" along with it, so only "a" reached Rest.
  EXPECT_EQ(w.Extra, (Args{"--x", "b"}));
  EXPECT_EQ(w.Rest, Args{"a"});
}

// A null typed pointer, a bare nullptr and a non-pointer value all get the non-nil message; only a
// real pointer to a non-record type gets the shorter one. None of these errors carries a wrapped
// cause.
TEST(FromStruct, RejectsWhatIsNotAPointerToARecord) {
  FlagSet fs;
  Tagged* none = nullptr;
  int plain = 0;
  EXPECT_EQ(FromStruct(fs, none).message(), "FromStruct requires a non-nil pointer to a struct");
  EXPECT_EQ(FromStruct(fs, nullptr).message(), "FromStruct requires a non-nil pointer to a struct");
  EXPECT_EQ(FromStruct(fs, &plain).message(), "FromStruct requires a pointer to a struct");
  EXPECT_EQ(FromStruct(fs, plain).message(), "FromStruct requires a non-nil pointer to a struct");
  Error err = FromStruct(fs, &plain);
  EXPECT_FALSE(err.cause());
}

// tagLookup returns the unescaped value of the first pair whose key matches exactly, or nullopt.
// Malformed text stops the scan, so a valid pair after it is not found: a space after the colon, a
// key containing a space, or an unterminated quote.
TEST(TagLookup, FirstPairWinsAndValuesAreUnescaped) {
  struct Case { std::string tag, key; std::optional<std::string> want; };
  const Case cases[] = {
      {R"(long:"vm" short:"v")", "short", "v"},
      {R"(long:"a" long:"b")", "long", "a"},
      {R"(usage:"say \"hi\"\tnow")", "usage", "say \"hi\"\tnow"},
      {R"(usage:"a:\"b\"" long:"x")", "long", "x"},
      {R"(  long:"x"  )", "long", "x"},
      {R"(long:"")", "long", ""},
      {R"(lon:"x")", "long", std::nullopt},
      {R"(xlong:"x")", "long", std::nullopt},
      {R"(long: "x")", "long", std::nullopt},      // a space after the colon is malformed
      {R"(bad key:"x" long:"y")", "long", std::nullopt},
      {R"(long:"unterminated)", "long", std::nullopt},
      {R"(long:"\q" long:"ok")", "long", std::nullopt},  // a bad escape ends the search
      {"", "long", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tagLookup(c.tag, c.key), c.want) << c.tag;
}

// getTagValues searches the raw text for each key-colon-quote occurrence, so the key also matches
// inside longer keys and inside other values. It returns every value with escapes left as written,
// and an escaped quote does not end a value. An occurrence without a well-formed quoted value
// drops any later ones.
TEST(GetTagValues, PlainTextSearchKeepsEscapes) {
  struct Case { std::string tag; Args want; };
  const Case cases[] = {
      {R"(choice:"json" choice:"table")", {"json", "table"}},
      {R"(choice:"" choice:"x")", {"", "x"}},
      {R"(mychoice:"a" usage:"see choice:\"b\"")", {"a"}},  // a found key is followed by \", not a quote
      {R"(usage:"choice:"c"")", {"c"}},
      {R"(choice:"a\"b" choice:"c")", {"a\\\"b", "c"}},
      {R"(choice:x choice:"y")", {}},
      {R"(choice:"open)", {}},
      {R"(choice:)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(getTagValues(c.tag, "choice"), c.want) << c.tag;
}

}  // namespace
}  // namespace ovra::fw
