#include "strict_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace rvpn {
namespace {

std::string nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(StrictJson, AcceptsExactlyOneValueOverTheWholeBuffer) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{} \r\n", true},
      {"[1,\"a\",null,true]", true},
      {"", false},
      {" \n\t ", false},
      {"{} {}", false},                       // two values
      {"{}x", false},                         // trailing garbage
      {"\xEF\xBB\xBF{}", false},              // byte-order mark is not white space
      {"\f{}", false},                        // form feed is not JSON white space
      {std::string("{}\0", 3), false},        // NUL after the value does not end the text
      {std::string("[\"a\0b\"]", 7), false},  // raw NUL inside a string
      {std::string("\0{}", 3), false},
      {"[\"\xFF\"]", false},  // not UTF-8
      {"// c\n{}", false},    // no comments
      {"[NaN]", false},
      {"{'a':1}", false},
      {"[1,]", false},
      {nested(127), true},
      {nested(128), false},
      {"{\"unknown\":" + nested(127) + "}", false},  // the limit also holds inside any member
      {"{\"unknown\":" + nested(126) + "}", true},
  };
  for (const auto& c : cases) {
    Result<JsonValue> r = parse_strict(c.text);
    EXPECT_EQ(r.ok(), c.ok) << "input: " << c.text << (r.ok() ? "" : " error: " + r.error());
    if (!c.ok) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(StrictJson, ErrorsNameTheCause) {
  EXPECT_NE(parse_strict(nested(128)).error().find("recursion limit"), std::string::npos);
  EXPECT_NE(parse_strict("\xEF\xBB\xBF{}").error().find("byte-order mark"), std::string::npos);
  EXPECT_EQ(parse_strict("{} 1").error().find("[json.exception"), std::string::npos);
}

TEST(StrictJson, SizeLimitIsEnforced) {
  EXPECT_TRUE(parse_strict("[1]", 3).ok());
  Result<JsonValue> r = parse_strict("[1] ", 3);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("limit"), std::string::npos);
}

TEST(StrictJson, KeepsRepeatedKeysAndOrder) {
  Result<JsonValue> r = parse_strict(R"({"b":1,"a":[2,-3,4.5],"b":"x"})");
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& m = r->members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[2].first, "b");
  EXPECT_EQ(m[2].second.text(), "x");
  const auto& a = m[1].second.items();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].kind(), JsonValue::Kind::unsigned_integer);
  EXPECT_EQ(a[1].kind(), JsonValue::Kind::integer);
  EXPECT_EQ(a[1].as_int(), -3);
  EXPECT_EQ(a[2].kind(), JsonValue::Kind::floating);
  EXPECT_EQ(a[2].text(), "4.5");
}

// Reads one JSON value text into T through read_value; returns the error or "".
template <typename T>
std::string read_error(std::string_view text, T& out) {
  Result<JsonValue> v = parse_strict(text);
  if (!v) return "parse: " + v.error();
  Result<void> r = read_value(*v, out);
  return r.ok() ? "" : r.error();
}

TEST(StrictJson, ExactScalarTypes) {
  std::string s;
  bool b = false;
  std::uint64_t u64 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::vector<std::string> list;

  EXPECT_EQ(read_error("\"x\"", s), "");
  EXPECT_EQ(s, "x");
  EXPECT_EQ(read_error("null", s), "invalid type: null, expected a string");
  EXPECT_NE(read_error("1", s), "");
  EXPECT_EQ(read_error("true", b), "");
  EXPECT_TRUE(b);
  EXPECT_EQ(read_error("1", b), "invalid type: integer `1`, expected a boolean");
  EXPECT_NE(read_error("\"true\"", b), "");

  EXPECT_EQ(read_error("18446744073709551615", u64), "");
  EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_error("-0", u64), "");
  EXPECT_EQ(u64, 0u);
  EXPECT_EQ(read_error("true", u64), "invalid type: boolean `true`, expected u64");
  EXPECT_EQ(read_error("1.5", u64), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(read_error("-1", u64), "invalid value: integer `-1`, expected u64");
  EXPECT_NE(read_error("1.0", u64), "");
  EXPECT_NE(read_error("1e2", u64), "");
  EXPECT_NE(read_error("18446744073709551616", u64), "");
  EXPECT_NE(read_error("\"5\"", u64), "");

  EXPECT_EQ(read_error("65535", u16), "");
  EXPECT_EQ(u16, 65535);
  EXPECT_EQ(read_error("65536", u16), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_error("4294967295", u32), "");
  EXPECT_NE(read_error("4294967296", u32), "");

  EXPECT_EQ(read_error("-9223372036854775808", i64), "");
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_error("9223372036854775807", i64), "");
  EXPECT_EQ(read_error("9223372036854775808", i64),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_NE(read_error("-5.0", i64), "");

  EXPECT_EQ(read_error("[\"a\",\"b\"]", list), "");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_error("null", list), "invalid type: null, expected a sequence");
  EXPECT_NE(read_error("[\"a\",1]", list), "");
}

TEST(StrictJson, FailedReadLeavesTheTargetUnchanged) {
  std::uint16_t port = 7;
  EXPECT_NE(read_error("65536", port), "");
  EXPECT_EQ(port, 7);
  std::vector<std::string> list{"keep"};
  EXPECT_NE(read_error("[\"a\",null]", list), "");
  EXPECT_EQ(list, std::vector<std::string>{"keep"});
}

TEST(StrictJson, EnumForms) {
  constexpr std::string_view texts[] = {"tun", "proxy"};
  struct Case {
    std::string text;
    int index;  // -1: error
  };
  const Case cases[] = {
      {"\"tun\"", 0},
      {"\"proxy\"", 1},
      {"{\"proxy\":null}", 1},
      {"\"Proxy\"", -1},
      {"\"fast\"", -1},
      {"{\"proxy\":null,\"tun\":null}", -1},
      {"{}", -1},
      {"{\"proxy\":0}", -1},
      {"{\"fast\":null}", -1},
      {"[\"proxy\"]", -1},
      {"0", -1},
      {"null", -1},
  };
  for (const auto& c : cases) {
    Result<JsonValue> v = parse_strict(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    Result<std::size_t> r = read_enum_index(*v, texts);
    if (c.index < 0) {
      EXPECT_FALSE(r.ok()) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, static_cast<std::size_t>(c.index)) << c.text;
    }
  }
  Result<JsonValue> fast = parse_strict("\"fast\"");
  EXPECT_EQ(read_enum_index(*fast, texts).error(), "unknown variant `fast`, expected `tun` or `proxy`");
  constexpr std::string_view three[] = {"all", "except", "only"};
  EXPECT_EQ(read_enum_index(*fast, three).error(),
            "unknown variant `fast`, expected one of `all`, `except`, `only`");
}

struct Pair {
  std::string name;
  std::uint64_t count = 9;
};

Result<Pair> read_pair(std::string_view text, bool required) {
  static const std::vector<JsonField<Pair>> fields = {json_field("name", &Pair::name),
                                                      json_field("count", &Pair::count)};
  Result<JsonValue> v = parse_strict(text);
  if (!v) return make_error(v.error());
  Pair p;
  Result<void> r = read_record<Pair>(*v, "Pair", fields, required, p);
  if (!r) return make_error(r.error());
  return p;
}

TEST(StrictJson, RecordObjectAndTupleForms) {
  struct Case {
    std::string text;
    bool required;
    std::string error;  // "" = reads
    std::string name;
    std::uint64_t count;
  };
  const Case cases[] = {
      {R"({"name":"a","count":1})", true, "", "a", 1},
      {R"({"count":1,"x":[1],"x":{},"name":"a"})", true, "", "a", 1},  // unknown keys repeat freely
      {R"({"Name":"a"})", false, "", "", 9},                           // keys are case-sensitive
      {R"({"name":"a"})", false, "", "a", 9},
      {R"({"name":"a"})", true, "missing field `count`", "", 0},
      {R"({"name":"a","name":"b"})", false, "duplicate field `name`", "", 0},
      {R"(["a",1])", true, "", "a", 1},
      {R"(["a"])", false, "", "a", 9},
      {R"([])", false, "", "", 9},
      {R"(["a"])", true, "invalid length 1, expected struct Pair with 2 elements", "", 0},
      {R"(["a",1,2])", false, "invalid length 3, expected struct Pair with 2 elements", "", 0},
      {R"([1])", true, "invalid type: integer `1`, expected a string", "", 0},
      {R"("a")", false, "invalid type: string \"a\", expected struct Pair", "", 0},
      {R"(null)", false, "invalid type: null, expected struct Pair", "", 0},
  };
  for (const auto& c : cases) {
    Result<Pair> r = read_pair(c.text, c.required);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(r->name, c.name) << c.text;
      EXPECT_EQ(r->count, c.count) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(StrictJson, FromNlohmannKeepsKindsAndDepthLimit) {
  nlohmann::json j = {{"a", 5}, {"b", -2}, {"c", 1.5}, {"d", nullptr}, {"e", {true, "x"}}};
  Result<JsonValue> v = from_nlohmann(j);
  ASSERT_TRUE(v.ok()) << v.error();
  std::uint64_t a = 0;
  EXPECT_TRUE(read_value(v->members()[0].second, a).ok());
  EXPECT_EQ(a, 5u);
  EXPECT_FALSE(read_value(v->members()[1].second, a).ok());
  EXPECT_FALSE(read_value(v->members()[2].second, a).ok());
  EXPECT_EQ(v->members()[4].second.items().size(), 2u);

  nlohmann::json deep = nlohmann::json::array();
  for (int i = 1; i < 127; ++i) deep = nlohmann::json::array({deep});
  EXPECT_TRUE(from_nlohmann(deep).ok());
  deep = nlohmann::json::array({deep});
  EXPECT_FALSE(from_nlohmann(deep).ok());
  EXPECT_FALSE(from_nlohmann(nlohmann::json::binary({1, 2})).ok());
}

}  // namespace
}  // namespace rvpn
