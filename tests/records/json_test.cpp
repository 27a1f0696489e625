#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/bind.hpp"
#include "records/json.hpp"

namespace korvel::records {
namespace {

struct Case {
  std::string input;
  std::string display;
};

TEST(JsonReader, SyntaxErrorsCarryTheirTextAndPosition) {
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {"\n\n  @", "expected value at line 3 column 3"},
  };
  for (const Case& c : cases) {
    auto r = parse_json(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().display(), c.display) << c.input;
  }
}

TEST(JsonReader, NestingIsBoundedWithoutOverflowingTheStack) {
  std::string deep(100000, '[');
  auto r = parse_json(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_json(ok).ok());
  std::string over = std::string(129, '[') + std::string(129, ']');
  EXPECT_FALSE(parse_json(over).ok());
}

TEST(JsonReader, NumbersKeepTheirKindAndExactness) {
  auto v = parse_json("[0, 18446744073709551615, 340282366920938463463374607431768211455, -1, "
                      "-9223372036854775808, -9223372036854775809, 1.5, 1e-400, -0, "
                      "340282366920938463463374607431768211456]");
  ASSERT_TRUE(v.ok()) << v.error().display();
  const Array& a = v->as_array();
  EXPECT_TRUE(a[0].is_uint());
  EXPECT_EQ(a[1].as_uint(), u128(UINT64_MAX));
  EXPECT_EQ(u128_to_string(a[2].as_uint()), "340282366920938463463374607431768211455");
  EXPECT_EQ(a[3].as_int(), -1);
  EXPECT_EQ(a[4].as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[5].is_float());
  EXPECT_EQ(a[6].as_float(), 1.5);
  EXPECT_EQ(a[7].as_float(), 0.0);
  EXPECT_TRUE(a[8].is_uint());
  EXPECT_TRUE(a[9].is_float());
  EXPECT_EQ(to_compact(*v),
            "[0,18446744073709551615,340282366920938463463374607431768211455,-1,-9223372036854775808,"
            "-9223372036854775808.0,1.5,0.0,0,3.402823669209385e+38]");
}

TEST(JsonReader, StringsDecodeEscapesAndSurrogatePairs) {
  auto v = parse_json(R"("a\"b\\c\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_string(), "a\"b\\c/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonReader, LongStringsStopAtEveryEscapeAndControlCharacter) {
  // Each special byte at every place within and around an eight-byte step, in a string long
  // enough to be read in room made for it at once; a trailing backslash run decides its end.
  const std::string filler(5000, 'a');
  for (std::size_t at = 0; at < 24; ++at) {
    SCOPED_TRACE(at);
    const std::string head = filler.substr(0, at), tail = "\u00e9\\\\" + filler;
    for (const auto& [escaped, decoded] :
         std::vector<std::pair<std::string, std::string>>{
             {"\\\"", "\""}, {"\\n", "\n"}, {"\\\\", "\\"}, {"\u00e9x", "\u00e9x"}}) {
      auto v = parse_json("[\"" + head + escaped + tail + "\"]");
      ASSERT_TRUE(v.ok()) << v.error().display();
      EXPECT_EQ(v.value().as_array()[0].as_string(), head + decoded + "\u00e9\\" + filler);
    }
    auto control = parse_json("[\"" + head + "\x01" + filler + "\"]");
    ASSERT_FALSE(control.ok());
    EXPECT_EQ(control.error().message, "control character (\\u0000-\\u001F) found while parsing a string");
    auto unended = parse_json("[\"" + head + filler + "\\\"]");
    ASSERT_FALSE(unended.ok());
    EXPECT_EQ(unended.error().message, "EOF while parsing a string");
  }
}

TEST(JsonReader, RepeatedKeysReplaceInPlaceOrAreKept) {
  auto v = parse_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_compact(*v), R"({"a":3,"b":2})");
  ParseOptions keep;
  keep.keep_duplicates = true;
  auto k = parse_json(R"({"a":1,"b":2,"a":3})", keep);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(to_compact(*k), R"({"a":1,"b":2,"a":3})");
  // Large objects take the indexed path.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":99}";
  auto b = parse_json(big);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->as_object().size(), 40u);
  EXPECT_EQ(b->find("k3")->as_uint(), 99u);
}

TEST(JsonWriter, EscapesOnlyWhatItMust) {
  std::string out;
  append_json_string(out, std::string("a\"b\\c\nd\x01/\x7f\xc3\xa9\x1f", 13));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\nd\\u0001/\x7f\xc3\xa9\\u001f\"");
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  auto v = parse_json(R"({"a":[],"b":{},"c":[1,{"d":"x"}],"e":null})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_compact(*v), R"({"a":[],"b":{},"c":[1,{"d":"x"}],"e":null})");
  EXPECT_EQ(to_pretty(*v),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x\"\n    }\n  ],\n"
            "  \"e\": null\n}");
  EXPECT_EQ(to_pretty(Value::object()), "{}");
}

TEST(JsonWriter, RoundTripsWhatItWrites) {
  const std::vector<std::string> docs = {
      R"({"s":"\u0000\u001f\"\\","n":[0,-5,1.25,1e+300,340282366920938463463374607431768211455],"t":true})",
      R"([[],[[]],{},{"":""}])",
      "\"\xff\xfe raw bytes\"",
  };
  for (const auto& d : docs) {
    auto v = parse_json(d);
    ASSERT_TRUE(v.ok()) << d;
    auto again = parse_json(to_compact(*v));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *v);
    auto pretty = parse_json(to_pretty(*v));
    ASSERT_TRUE(pretty.ok());
    EXPECT_EQ(*pretty, *v);
  }
}

TEST(JsonWriter, InvalidPathFailsTheDocument) {
  JsonWriter w;
  w.begin_object();
  w.key("path");
  auto st = w.path_string("/tmp/x\xff");
  w.end_object();
  ASSERT_FALSE(st.ok());
  auto r = std::move(w).finish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "path contains invalid UTF-8 characters");
}

TEST(JsonError, PositionSplitsOffAndNeverDoubles) {
  struct P {
    std::string text;
    std::string message;
    std::uint64_t line, column;
  };
  const std::vector<P> cases = {
      {"bad at line 3 column 7", "bad", 3, 7},
      {"bad at line 3 column x", "bad at line 3 column x", 0, 0},
      {"bad at line 3", "bad at line 3", 0, 0},
      {"bad at line 0 column 5", "bad", 0, 0},
      {"a at line 1 column 2 at line 4 column 5", "a at line 1 column 2", 4, 5},
      {"x at line 99999999999999999999 column 1", "x at line 99999999999999999999 column 1", 0, 0},
  };
  for (const P& c : cases) {
    JsonError e = json_error_from_str(c.text);
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text;
    EXPECT_EQ(e.column, c.column) << c.text;
  }
  JsonError e = json_error_from_str("bad at line 3 column 7");
  EXPECT_EQ(e.display(), "bad at line 3 column 7");
  EXPECT_EQ(json_error_display(e).display(), "bad at line 3 column 7");
  EXPECT_EQ(json_error_value_missing().display(), "value is missing");
  EXPECT_EQ(json_error_text(e).fmt(), "invalid input: bad at line 3 column 7");
  EXPECT_EQ(json_failure("read the session record at", "/h/s.json", e).fmt(),
            "invalid input: cannot read the session record at /h/s.json: bad at line 3 column 7");
}

TEST(JsonTexts, FoundDescriptionsAndNameLists) {
  EXPECT_EQ(describe_found(Value()), "null");
  EXPECT_EQ(describe_found(Value(true)), "boolean `true`");
  EXPECT_EQ(describe_found(Value(5)), "integer `5`");
  EXPECT_EQ(describe_found(Value(-5)), "integer `-5`");
  EXPECT_EQ(describe_found(Value(1.0)), "floating point `1.0`");
  EXPECT_EQ(describe_found(Value(1.5)), "floating point `1.5`");
  EXPECT_EQ(describe_found(Value(1e20)), "floating point `100000000000000000000.0`");
  EXPECT_EQ(found_float(std::numeric_limits<double>::infinity()), "floating point `inf`");
  EXPECT_EQ(found_float(-std::numeric_limits<double>::infinity()), "floating point `-inf`");
  EXPECT_EQ(found_float(std::numeric_limits<double>::quiet_NaN()), "floating point `NaN`");
  EXPECT_EQ(describe_found(Value("ma\"in\n")), "string \"ma\\\"in\\n\"");
  EXPECT_EQ(describe_found(Value("\x01")), "string \"\\u{1}\"");
  EXPECT_EQ(describe_found(Value::array()), "sequence");
  EXPECT_EQ(describe_found(Value::object()), "map");
  EXPECT_EQ(expected_names_json({"a"}), "`a`");
  EXPECT_EQ(expected_names_json({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(expected_names_json({"a", "b", "c"}), "one of `a`, `b`, `c`");
  EXPECT_EQ(expected_names_yaml({"wait_seconds"}), "one of wait_seconds");
  EXPECT_EQ(expected_names_yaml({"include", "exclude"}), "one of include, exclude");
  EXPECT_EQ(with_elements("struct Checkout", 2), "struct Checkout with 2 elements");
  EXPECT_EQ(with_elements("struct InspectRequest", 1), "struct InspectRequest with 1 element");
}

TEST(JsonValue, SetKeepsFirstPositionAndTakesTheNewValue) {
  Value o = Value::object();
  o.set("a", 1);
  o.set("b", 2);
  o.set("a", "x");
  EXPECT_EQ(to_compact(o), R"({"a":"x","b":2})");
}

// --- typed binding -----------------------------------------------------------------------

enum class Kind { Checkout, Slot, RunClone, Origin };

struct Checkout {
  std::filesystem::path path;
  std::string identity;
};

struct Identity {
  std::string origin;
  std::optional<std::string> gate;
  std::uint32_t version = 1;
  std::vector<std::string> aliases;
  std::optional<std::string> note;
  Kind kind = Kind::Checkout;
};

struct Strict {
  std::string a;
  std::string b;
};

}  // namespace
}  // namespace korvel::records

KORVEL_JSON_WORDS(korvel::records::Kind, "checkout", "slot", "run-clone", "origin");

template <>
struct korvel::records::JsonCodec<korvel::records::Checkout> : RecordCodec<korvel::records::Checkout> {
  static constexpr std::string_view type_name = "Checkout";
  static const auto& fields() {
    static const auto f = records::fields(field("path", &Checkout::path), field("identity", &Checkout::identity));
    return f;
  }
};

template <>
struct korvel::records::JsonCodec<korvel::records::Identity> : RecordCodec<korvel::records::Identity> {
  static constexpr std::string_view type_name = "Identity";
  static const auto& fields() {
    static const auto f = records::fields(
        field("origin", &Identity::origin), field("gate", &Identity::gate),
        field("version", &Identity::version).default_value(1), field("aliases", &Identity::aliases).defaulted(),
        field("note", &Identity::note).omit_if_absent(), field("kind", &Identity::kind).defaulted());
    return f;
  }
};

template <>
struct korvel::records::JsonCodec<korvel::records::Strict> : RecordCodec<korvel::records::Strict> {
  static constexpr std::string_view type_name = "Strict";
  static constexpr bool deny_unknown = true;
  static const auto& fields() {
    static const auto f = records::fields(field("a", &Strict::a), field("b", &Strict::b));
    return f;
  }
};

namespace korvel::records {
namespace {

TEST(JsonBinding, RefusalsCarryTheGenericTextsAndPositions) {
  const std::vector<Case> identity_cases = {
      {R"("x")", "invalid type: string \"x\", expected struct Identity at line 1 column 3"},
      {R"({"gate":null})", "missing field `origin` at line 1 column 13"},
      {R"({"origin":"o","origin":"p"})", "duplicate field `origin` at line 1 column 22"},
      {R"({"origin":7})", "invalid type: integer `7`, expected a string at line 1 column 11"},
      {R"({"origin":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"origin":"o","version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 26"},
      {R"({"origin":"o","version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
      {R"({"origin":"o","version":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 27"},
      {R"({"origin":"o","kind":"clone"})",
       "unknown variant `clone`, expected one of `checkout`, `slot`, `run-clone`, `origin` at line 1 column 28"},
      {R"({"origin":"o","aliases":{}})", "invalid type: map, expected a sequence at line 1 column 26"},
  };
  for (const Case& c : identity_cases) {
    auto r = from_json_text<Identity>(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().display(), c.display) << c.input;
  }
  auto seq = from_json_text<Checkout>(R"(["/p"])");
  ASSERT_FALSE(seq.ok());
  EXPECT_EQ(seq.error().display(), "invalid length 1, expected struct Checkout with 2 elements at line 1 column 6");
  auto longer = from_json_text<Checkout>(R"(["/p","i","x"])");
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().message, "invalid length 3, expected 2 elements in sequence");
  auto strict2 = from_json_text<Strict>(R"({"a":"1","c":"2"})");
  ASSERT_FALSE(strict2.ok());
  EXPECT_EQ(strict2.error().display(), "unknown field `c`, expected `a` or `b` at line 1 column 12");
}

TEST(JsonBinding, ParsedValuesGiveErrorsWithoutPosition) {
  auto v = parse_json(R"({"origin":"o","origin":7})");
  ASSERT_TRUE(v.ok());
  auto r = from_json_value<Identity>(*v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "invalid type: integer `7`, expected a string");
}

TEST(JsonBinding, DefaultsOptionalsAndRoundTrip) {
  auto r = from_json_text<Identity>(R"({"extra":[1,{"x":2}],"origin":"o"})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->version, 1u);
  EXPECT_FALSE(r->gate.has_value());
  EXPECT_TRUE(r->aliases.empty());
  auto text = to_json(*r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"origin":"o","gate":null,"version":1,"aliases":[],"kind":"checkout"})");
  r->note = "n";
  r->kind = Kind::RunClone;
  auto pretty = to_json(*r, JsonWriter::Style::Pretty);
  ASSERT_TRUE(pretty.ok());
  EXPECT_EQ(*pretty,
            "{\n  \"origin\": \"o\",\n  \"gate\": null,\n  \"version\": 1,\n  \"aliases\": [],\n"
            "  \"note\": \"n\",\n  \"kind\": \"run-clone\"\n}");
  auto back = from_json_text<Identity>(*pretty);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->note, "n");
  EXPECT_EQ(back->kind, Kind::RunClone);
}

TEST(JsonBinding, PathMembersMustBeUnicode) {
  Checkout c{std::filesystem::path("/tmp/x\xff"), "i"};
  auto r = to_json(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace korvel::records
