#include "strict_json.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <new>
#include <random>

#include "records.h"
#include "text.h"

namespace rvpn {
namespace {

std::string nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Checks `text` as one JSON value of any kind.
Result<bool> check(std::string_view text, std::size_t max_bytes = kMaxJsonBytes) {
  return read_json_text<bool>(
      text,
      [](JsonReader& in) -> Result<bool> {
        if (Result<void> r = in.skip_value(); !r) return make_error(r.error());
        return true;
      },
      max_bytes);
}

// The error text without its trailing " at line L column C".
std::string without_position(const std::string& error) {
  const auto at = error.rfind(" at line ");
  return at == std::string::npos ? error : error.substr(0, at);
}

// Worst-case shapes: many tiny values, inside an unknown key or where a known field expects a record.
std::string repeated(std::string_view head, std::string_view item, std::string_view tail, std::size_t total) {
  std::string out(head);
  out.reserve(total);
  out += item;
  while (out.size() + 1 + item.size() + tail.size() <= total) {
    out += ',';
    out += item;
  }
  out += tail;
  return out;
}

TEST(StrictJson, AcceptsExactlyOneValueOverTheWholeBuffer) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{} \r\n", true},
      {"[1,\"a\",null,true,false,-0,0.5e-3,1E+2,{\"k\":[]}]", true},
      {"1e400", true},                // any number, also one no double holds
      {"\"\\ud800\"", true},          // an escaped lone surrogate is still JSON
      {"\"\\udc00\\ud800x\"", true},  // surrogates in the wrong order
      {"\"\\ud83d\\ude00 \\u00e9\\n\\/\"", true},
      {"", false},
      {" \n\t ", false},
      {"{} {}", false},                       // two values
      {"{}x", false},                         // trailing garbage
      {"\xEF\xBB\xBF{}", false},              // byte-order mark is not white space
      {"\f{}", false},                        // form feed is not JSON white space
      {std::string("{}\0", 3), false},        // NUL after the value does not end the text
      {std::string("[\"a\0b\"]", 7), false},  // raw NUL inside a string
      {std::string("\0{}", 3), false},
      {"[\"\xFF\"]", false},          // not UTF-8
      {"[\"\xC0\xAF\"]", false},      // overlong form
      {"[\"\xED\xA0\x80\"]", false},  // a surrogate's bytes
      {"[\"\xE2\x82\"]", false},      // cut sequence
      {"\"\xE2\x82", false},          // cut sequence at the end of the text
      {"[\"a\tb\"]", false},          // raw control character
      {"\"\\x\"", false},
      {"\"\\u12\"", false},
      {"\"abc", false},
      {"// c\n{}", false},  // no comments
      {"[NaN]", false},
      {"[01]", false},
      {"[-]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[1e]", false},
      {"[tru]", false},
      {"[1 2]", false},
      {"{'a':1}", false},
      {"{\"a\" 1}", false},
      {"{\"a\":1,}", false},
      {"{1:2}", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[", false},
      {"{\"a\":", false},
      {nested(127), true},
      {nested(128), false},
      {"{\"unknown\":" + nested(127) + "}", false},  // the limit also holds inside any member
      {"{\"unknown\":" + nested(126) + "}", true},
  };
  for (const auto& c : cases) {
    Result<bool> r = check(c.text);
    EXPECT_EQ(r.ok(), c.ok) << "input: " << c.text << (r.ok() ? "" : " error: " + r.error());
  }
}

// Short random token sequences: the reader accepts exactly the texts that a reference JSON parser
// accepts (the alphabet holds neither escaped surrogates nor numbers out of range, where the two differ
// on purpose).
TEST(StrictJson, AgreesWithAReferenceParserOnRandomTexts) {
  // clang-format off
  static const std::string_view tokens[] = {
      "{", "}", "[", "]", ",", ":", "\"a\"", "\"\\n\\u00e9\"", "\"\xC3\xA9\"", "0", "-1", "1.5e-3",
      "true", "null", " ", "x", "01", "-", "\"", "\\", "2."};
  // clang-format on
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) text += tokens[rng() % std::size(tokens)];
    ASSERT_EQ(check(text).ok(), nlohmann::json::accept(text)) << text;
  }
}

TEST(StrictJson, ErrorsNameTheCauseAndPosition) {
  EXPECT_NE(check(nested(128)).error().find("recursion limit"), std::string::npos);
  EXPECT_EQ(check("\xEF\xBB\xBF{}").error(), "byte-order mark before the JSON text");
  EXPECT_EQ(check("{} 1").error(), "trailing characters at line 1 column 4");
  EXPECT_EQ(check("{\n  \"a\": [1,\n   x]}").error(), "expected value at line 3 column 4");
  EXPECT_EQ(check("[1").error(), "EOF while parsing a list at line 1 column 3");
}

TEST(StrictJson, SizeLimitIsEnforced) {
  EXPECT_TRUE(check("[1]", 3).ok());
  Result<bool> r = check("[1] ", 3);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("limit"), std::string::npos);
}

// Reads one JSON value text into T through read_value; returns the error without its position, or "".
template <typename T>
std::string read_error(std::string_view text, T& out) {
  Result<bool> r = read_json_text<bool>(text, [&](JsonReader& in) -> Result<bool> {
    if (Result<void> v = read_value(in, out); !v) return make_error(v.error());
    return true;
  });
  return r.ok() ? "" : without_position(r.error());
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
  EXPECT_EQ(read_error(R"("a\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00")", s), "");
  EXPECT_EQ(s, "a\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(read_error("\"\xD0\x9F\"", s), "");
  EXPECT_EQ(s, "\xD0\x9F");
  EXPECT_EQ(read_error(R"("\ud800")", s), "lone surrogate in a string escape");
  EXPECT_EQ(read_error("null", s), "invalid type: null, expected a string");
  EXPECT_EQ(read_error(R"({"a":1})", s), "invalid type: map, expected a string");
  EXPECT_NE(read_error("1", s), "");
  EXPECT_EQ(read_error("true", b), "");
  EXPECT_TRUE(b);
  EXPECT_EQ(read_error("1", b), "invalid type: integer `1`, expected a boolean");
  EXPECT_NE(read_error("\"true\"", b), "");

  EXPECT_EQ(read_error("18446744073709551615", u64), "");
  EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_error("0", u64), "");
  EXPECT_EQ(u64, 0u);
  EXPECT_EQ(read_error("-0", u64), "invalid value: integer `-0`, expected u64");
  EXPECT_EQ(read_error("true", u64), "invalid type: boolean `true`, expected u64");
  EXPECT_EQ(read_error("1.5", u64), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(read_error("1e400", u64), "invalid type: floating point `1e400`, expected u64");
  EXPECT_EQ(read_error("-1", u64), "invalid value: integer `-1`, expected u64");
  EXPECT_NE(read_error("1.0", u64), "");
  EXPECT_NE(read_error("1e2", u64), "");
  EXPECT_NE(read_error("18446744073709551616", u64), "");
  EXPECT_EQ(read_error("\"5\"", u64), "invalid type: string \"5\", expected u64");

  EXPECT_EQ(read_error("65535", u16), "");
  EXPECT_EQ(u16, 65535);
  EXPECT_EQ(read_error("65536", u16), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_error("-0", u16), "invalid value: integer `-0`, expected u16");
  EXPECT_EQ(read_error("4294967295", u32), "");
  EXPECT_NE(read_error("4294967296", u32), "");
  EXPECT_NE(read_error("-0", u32), "");

  EXPECT_EQ(read_error("-9223372036854775808", i64), "");
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_error("9223372036854775807", i64), "");
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(read_error("-0", i64), "");  // a signed field takes every integer, -0 included
  EXPECT_EQ(i64, 0);
  EXPECT_EQ(read_error("9223372036854775808", i64),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_NE(read_error("-9223372036854775809", i64), "");
  EXPECT_NE(read_error("-5.0", i64), "");

  EXPECT_EQ(read_error("[\"a\",\"b\"]", list), "");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_error(" [ ] ", list), "");
  EXPECT_TRUE(list.empty());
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
  constexpr std::string_view three[] = {"all", "except", "only"};
  struct Case {
    std::string text;
    int index;          // -1: error
    std::string error;  // expected error without position, when given
  };
  const Case cases[] = {
      {"\"tun\"", 0, ""},
      {"\"proxy\"", 1, ""},
      {"{\"proxy\":null}", 1, ""},
      {" { \"tun\" : null } ", 0, ""},
      {"\"Proxy\"", -1, ""},
      {"\"fast\"", -1, "unknown variant `fast`, expected `tun` or `proxy`"},
      {"{\"proxy\":null,\"tun\":null}", -1, "invalid value: map with 2 members, expected an enum variant"},
      {"{}", -1, "invalid value: map with 0 members, expected an enum variant"},
      {"{\"proxy\":0}", -1, "invalid type: integer `0`, expected unit variant"},
      {"{\"fast\":null}", -1, ""},
      {"[\"proxy\"]", -1, "invalid type: sequence, expected an enum variant"},
      {"0", -1, ""},
      {"null", -1, ""},
  };
  for (const auto& c : cases) {
    Result<std::size_t> r =
        read_json_text<std::size_t>(c.text, [&](JsonReader& in) { return read_enum_index(in, texts); });
    if (c.index < 0) {
      ASSERT_FALSE(r.ok()) << c.text;
      if (!c.error.empty()) {
        EXPECT_EQ(without_position(r.error()), c.error) << c.text;
      }
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, static_cast<std::size_t>(c.index)) << c.text;
    }
  }
  Result<std::size_t> r =
      read_json_text<std::size_t>("\"fast\"", [&](JsonReader& in) { return read_enum_index(in, three); });
  EXPECT_EQ(without_position(r.error()), "unknown variant `fast`, expected one of `all`, `except`, `only`");
}

struct Pair {
  std::string name;
  std::uint64_t count = 9;
};

Result<Pair> read_pair(std::string_view text, bool required, std::size_t max_bytes = kMaxJsonBytes) {
  static const std::vector<JsonField<Pair>> fields = {json_field("name", &Pair::name),
                                                      json_field("count", &Pair::count)};
  return read_json_text<Pair>(
      text,
      [&](JsonReader& in) -> Result<Pair> {
        Pair p;
        Result<void> r = read_record<Pair>(in, "Pair", fields, required, p);
        if (!r) return make_error(r.error());
        return p;
      },
      max_bytes);
}

TEST(StrictJson, RecordObjectAndTupleForms) {
  struct Case {
    std::string text;
    bool required;
    std::string error;  // "" = reads; else the error without its position
    std::string name;
    std::uint64_t count;
  };
  const Case cases[] = {
      {R"({"name":"a","count":1})", true, "", "a", 1},
      {R"({"count":1,"x":[1],"x":{},"name":"a"})", true, "", "a", 1},  // unknown keys repeat freely
      // Unknown keys may hold any value, also ones that no known field could take.
      {R"({"x":1e400,"name":"a","y":"\ud800","z":{"\udfff":[-0,{"":null}]},"count":2})", true, "", "a", 2},
      {R"({"\ud800name":"x"})", false, "", "", 9},
      {R"({"Name":"a"})", false, "", "", 9},  // keys are case-sensitive
      {R"({"name":"a"})", false, "", "a", 9},
      {R"({"name":"a"})", true, "missing field `count`", "", 0},
      {R"({"name":"a","name":"b"})", false, "duplicate field `name`", "", 0},
      {R"({"name":"a","count":-0})", false, "invalid value: integer `-0`, expected u64", "", 0},
      {R"({"x":[1,}],"name":"a"})", false, "expected value", "", 0},  // skipped values are still checked
      {R"(["a",1])", true, "", "a", 1},
      {R"(["a"])", false, "", "a", 9},
      {R"([])", false, "", "", 9},
      {R"(["a"])", true, "invalid length 1, expected struct Pair with 2 elements", "", 0},
      {R"(["a",1,2,[3]])", false, "invalid length 4, expected struct Pair with 2 elements", "", 0},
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
      EXPECT_EQ(without_position(r.error()), c.error) << c.text;
    }
  }
}

// Reads `text` into a T with read_value; the full error, position included, or "".
template <typename T>
std::string full_error(std::string_view text) {
  T out{};
  Result<bool> r = read_json_text<bool>(text, [&](JsonReader& in) -> Result<bool> {
    if (Result<void> v = read_value(in, out); !v) return make_error(v.error());
    return true;
  });
  return r.ok() ? "" : r.error();
}

// A malformed literal, number or string is named as the syntax error it is, at its first wrong byte,
// whatever the reader expected there: never as a value of some other type.
TEST(StrictJson, MalformedScalarsAreSyntaxErrorsNotTypeErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"nope", "invalid literal, expected `null` at line 1 column 2"},
      {"nul", "invalid literal, expected `null` at line 1 column 4"},
      {"nulL", "invalid literal, expected `null` at line 1 column 4"},
      {"tru", "invalid literal, expected `true` at line 1 column 4"},
      {"trUe", "invalid literal, expected `true` at line 1 column 3"},
      {"fals", "invalid literal, expected `false` at line 1 column 5"},
      {" \n f", "invalid literal, expected `false` at line 2 column 3"},
      {"-", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 3"},
      {"2e+", "invalid number at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
  };
  const std::pair<const char*, std::function<std::string(std::string_view)>> readers[] = {
      {"record",
       [](std::string_view t) {
         Result<Pair> r = read_pair(t, false);
         return r.ok() ? std::string() : r.error();
       }},
      {"bool", full_error<bool>},
      {"string", full_error<std::string>},
      {"u64", full_error<std::uint64_t>},
      {"i64", full_error<std::int64_t>},
      {"list", full_error<std::vector<std::string>>},
      {"skipped",
       [](std::string_view t) {
         Result<bool> r = check(t);
         return r.ok() ? std::string() : r.error();
       }},
  };
  for (const auto& c : cases)
    for (const auto& [name, read] : readers)
      EXPECT_EQ(read(c.text), c.error) << name << " reading " << c.text;
  // A well-formed value of another type is still a type error.
  EXPECT_EQ(read_pair("null", false).error(), "invalid type: null, expected struct Pair at line 1 column 1");
  EXPECT_EQ(full_error<bool>("-1"), "invalid type: integer `-1`, expected a boolean at line 1 column 1");
}

// What a read builds is bounded by three times its text, with a floor so that small texts always read.
TEST(StrictJson, BuildBudgetRefusesListsOfTinyValues) {
  std::vector<std::string> list;
  const std::string small = repeated("[", "\"\"", "]", 256u << 10);  // within the floor
  EXPECT_EQ(read_error(small, list), "");
  EXPECT_EQ(list.size(), (small.size() - 1) / 3);
  const std::string large = repeated("[", "\"\"", "]", 8u << 20);
  EXPECT_NE(read_error(large, list).find("too many values"), std::string::npos);
  EXPECT_EQ(list.size(), (small.size() - 1) / 3);  // unchanged
  const std::string long_strings = repeated("[", "\"" + std::string(100, 'x') + "\"", "]", 8u << 20);
  EXPECT_EQ(read_error(long_strings, list), "");  // a list of real texts costs about its size
}

TEST(StrictJson, ParsedValuesArePrintedForTheReaders) {
  nlohmann::json j = {{"a", 5}, {"b", -2}, {"c", 1.5}, {"d", nullptr}, {"e", {true, "x\n\"\x01"}}};
  Result<std::string> text = json_value_text(j);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, R"({"a":5,"b":-2,"c":1.5,"d":null,"e":[true,"x\u000a\"\u0001"]})");
  EXPECT_EQ(nlohmann::json::parse(*text), j);
  EXPECT_EQ(json_value_text(std::numeric_limits<double>::infinity()).value(), "null");

  nlohmann::json deep = nlohmann::json::array();
  for (int i = 1; i < 127; ++i) deep = nlohmann::json::array({deep});
  EXPECT_TRUE(json_value_text(deep).ok());
  deep = nlohmann::json::array({deep});
  EXPECT_FALSE(json_value_text(deep).ok());
  EXPECT_FALSE(json_value_text(nlohmann::json::binary({1, 2})).ok());
  EXPECT_FALSE(json_value_text(nlohmann::json{{"k", "\xFF"}}).ok());
  EXPECT_FALSE(json_value_text(nlohmann::json{{"\xFF", 1}}).ok());
}

constexpr std::size_t kAnyCount = std::numeric_limits<std::size_t>::max();

// The tree reader gives what the JSON library's own parser gives (duplicate keys, number types, what
// is refused) on random token sequences, which hold no NUL byte and nest shallowly.
TEST(JsonTree, AgreesWithTheLibraryParserOnRandomTexts) {
  // clang-format off
  static const std::string_view tokens[] = {
      "{", "}", "[", "]", ",", ":", "\"a\"", "\"\\ud800\"", "\"\xC3\xA9\"", "\"\xFF\"", "0", "-0", "-1",
      "1.5e-3", "18446744073709551616", "1e400", "true", "null", " ", "x", "01", "-", "\"", "\\", "2.",
      "-9223372036854775808", "-9223372036854775809", "-1e-400", "1E+2", "\"\xED\xA0\x80\"",
      "\"\xC0\x80\"", "\"\\ud83d\\ude00\"", "nul", "\"\x7F\t\""};
  // clang-format on
  std::mt19937 rng(11);
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) text += tokens[rng() % std::size(tokens)];
    const nlohmann::json want = nlohmann::json::parse(text, nullptr, false);
    Result<nlohmann::json> got = parse_json_tree(text, kMaxJsonDepth, kAnyCount);
    ASSERT_EQ(got.ok(), !want.is_discarded()) << text;
    if (got.ok()) {
      ASSERT_EQ(*got, want) << text;
      ASSERT_EQ(got->dump(), want.dump()) << text << ": number types differ";
    }
  }
}

TEST(JsonTree, ReadsExactlyOneValueWithinTheDepth) {
  const nlohmann::json object = {{"sub_url", "https://x"}};
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"sub_url":"https://x"})", true},
      {" \r\n\t{\"sub_url\":\"https://x\"} \n", true},
      {"\xEF\xBB\xBF{\"sub_url\":\"https://x\"}", true},           // a network answer may start with a BOM
      {R"({"sub_url":"https://y","sub_url":"https://x"})", true},  // the last of a repeated key stays
      {std::string("{\"sub_url\":\"https://x\"}\0garbage", 31), false},
      {std::string("{\"sub_url\":\"https://x\"}\0", 24), false},
      {std::string("{\"sub_url\":\"https://x\0\"}", 24), false},
      {std::string("\0{\"sub_url\":\"https://x\"}", 24), false},
      {R"({"sub_url":"https://x"} garbage)", false},
      {R"({"sub_url":"https://x"}{})", false},
      {R"({"sub_url":"https://x")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Result<nlohmann::json> r = parse_json_tree(c.text, 4, kAnyCount);
    ASSERT_EQ(r.ok(), c.ok) << c.text << (r.ok() ? "" : ": " + r.error());
    if (c.ok) {
      EXPECT_EQ(*r, object) << c.text;
    }
  }
  EXPECT_EQ(parse_json_tree(std::string("{}\n\0x", 5), 4, kAnyCount).error(),
            "parse error at line 2, column 1: NUL byte in the JSON text");

  EXPECT_TRUE(parse_json_tree(nested(4), 4, kAnyCount).ok());
  EXPECT_TRUE(parse_json_tree(R"({"a":[{"b":[]}]})", 4, kAnyCount).ok());
  // Too deep: the position is that of the first array or object past the limit.
  struct Deep {
    std::string text;
    const char* at;
  };
  const Deep too_deep[] = {
      {nested(5), "line 1 column 5"},
      {R"({"a":[{"b":[{}]}]})", "line 1 column 13"},
      {"[\n [\n  [\n   [\n    {}]]]]", "line 5 column 5"},
      {nested(1000000), "line 1 column 5"},
  };
  for (const Deep& d : too_deep) {
    Result<nlohmann::json> r = parse_json_tree(d.text, 4, kAnyCount);
    ASSERT_FALSE(r.ok()) << d.text.substr(0, 40);
    EXPECT_EQ(r.error(),
              std::string("recursion limit exceeded: more than 4 nested arrays and objects at ") + d.at);
  }
}

// An error names the problem and its position but never quotes a long token whole.
TEST(JsonTree, ErrorsAreShort) {
  const std::string digits(100000, '9');
  for (const std::string& text : {"[\"" + std::string(1u << 20, 'a'), "[" + digits + "]",
                                  "[1e" + digits + "]", "[\"" + std::string(1000, 'a') + "\xFF\"]"}) {
    Result<nlohmann::json> r = parse_json_tree(text, kMaxJsonDepth, kAnyCount);
    ASSERT_FALSE(r.ok()) << text.substr(0, 40);
    EXPECT_LT(r.error().size(), 200u) << r.error().substr(0, 200);
    EXPECT_TRUE(is_valid_utf8(r.error())) << r.error();
  }
  EXPECT_EQ(parse_json_tree("[nope]", kMaxJsonDepth, kAnyCount).error(),
            "invalid literal, expected `null` at line 1 column 3");
}

// Every value and key read counts against the cap: containers, elements, keys, member values, and a
// repeated key with the value it replaces.
TEST(JsonTree, HoldsAtMostTheValuesItIsAllowed) {
  struct Case {
    std::string text;
    std::size_t values;  // what the text holds
  };
  const Case cases[] = {
      {"0", 1},
      {"[]", 1},
      {"[0,{}]", 3},
      {R"({"a":[1,2],"b":null})", 7},
      {R"({"a":1,"a":2,"a":3})", 7},
      {R"([[[[]]]])", 4},
      {"[0" + std::string(1000, ' ') + "]", 2},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(parse_json_tree(c.text, 8, c.values).ok()) << c.text;
    Result<nlohmann::json> over = parse_json_tree(c.text, 8, c.values - 1);
    ASSERT_FALSE(over.ok()) << c.text;
    EXPECT_TRUE(over.error().starts_with("too many values: more than " + std::to_string(c.values - 1)))
        << over.error();
  }
  // A long array of tiny values is refused as soon as the cap is passed.
  std::string zeros = "[0";
  for (int i = 0; i < 100000; ++i) zeros += ",0";
  EXPECT_EQ(parse_json_tree(zeros + "]", 8, 1000).error(),
            "too many values: more than 1000 at line 1 column 2000");
}

std::string large_servers_json(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    out += std::string(i ? "," : "") + "\n  {\"key\": \"srv-" + n + "\", \"name\": \"Нидерланды " + n +
           "\", \"country\": \"NL\", \"host\": \"node" + n +
           ".example.net\", \"port\": 443, \"uuid\": \"6f1c2a4e-0d3b-4c1a-9b7e-2f5d8a9c" + n +
           "\", \"flow\": \"xtls-rprx-vision\", \"security\": \"reality\", \"sni\": \"www.example.com\", "
           "\"fingerprint\": \"chrome\", \"public_key\": \"Zk3v0pQ8s1aB2cD3eF4gH5iJ6kL7mN8oP9qR0sT1uV2\", "
           "\"short_id\": \"0123abcd\", \"network\": \"tcp\", \"path\": \"\", \"http_host\": \"\", "
           "\"mode\": \"\"}";
  }
  return out + "\n]";
}

std::size_t virtual_memory_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Reads large worst-shape inputs in a child whose address space may grow by at most three times the
// input beyond what it holds once the input is built (the input itself being the fourth).
TEST(StrictJson, LargeInputsReadWithinFourTimesTheirSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve address space beyond any useful limit";
#endif
  constexpr std::size_t k16 = 16u << 20, k32 = 32u << 20;
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::function<bool(const std::string&)> read;  // true when the read gave the expected outcome
  };
  auto settings_ok = [](const std::string& t) { return Settings::from_json_text(t).ok(); };
  auto settings_fails = [](const std::string& t) { return !Settings::from_json_text(t).ok(); };
  auto servers_fail = [](const std::string& t) { return !Server::list_from_json_text(t).ok(); };
  const Case cases[] = {
      {"unknown key, zeros", [] { return repeated("{\"x\":[", "0", "]}", k16); }, settings_ok},
      {"unknown key, empty arrays", [] { return repeated("{\"x\":[", "[]", "]}", k16); }, settings_ok},
      {"unknown key, empty objects", [] { return repeated("{\"x\":[", "{}", "]}", k16); }, settings_ok},
      {"known list, zeros", [] { return repeated("{\"always_proxy\":[", "0", "]}", k16); }, settings_fails},
      {"record as array, empty arrays", [] { return repeated("[", "[]", "]", k16); }, settings_fails},
      {"server list, empty arrays", [] { return repeated("[", "[]", "]", k16); }, servers_fail},
      {"server list, zeros", [] { return repeated("[", "0", "]", k16); }, servers_fail},
      {"32 MiB line, zeros", [] { return repeated("{\"name\":\"a\",\"x\":[", "0", "],\"count\":1}", k32); },
       [](const std::string& t) { return read_pair(t, true, k32).ok(); }},
      // Known lists of tiny values would cost many times their text: refused before they are built.
      {"known list, empty strings", [] { return repeated("{\"always_proxy\":[", "\"\"", "]}", k16); },
       settings_fails},
      {"rule sets, empty pairs", [] { return repeated("[", "[\"\",\"\"]", "]", k16); },
       [](const std::string& t) { return !RuleSetRef::list_from_json_text(t).ok(); }},
      // An ordinary large servers.json still reads.
      {"servers.json, 30000 servers", [] { return large_servers_json(30000); },
       [](const std::string& t) {
         Result<std::vector<Server>> r = Server::list_from_json_text(t);
         return r.ok() && r->size() == 30000;
       }},
  };
  for (const Case& c : cases) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        const std::string input = c.make();
        const rlim_t limit = virtual_memory_bytes() + 3 * input.size();
        const rlimit lim{limit, limit};
        if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(4);
        code = c.read(input) ? 0 : 3;
      } catch (const std::bad_alloc&) {
        code = 2;
      } catch (...) {
        code = 5;
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << " (2: out of memory, 3: wrong outcome)";
  }
}

}  // namespace
}  // namespace rvpn
