/*
 * Checks the rule-set helpers: tag validation, exact list lookup, and building a tag's .srs path
 * under a folder. It also checks the file-backed steps: finding which referenced tags have a file,
 * reading those files as base64 payloads under a size cap, and turning available refs into local
 * binary rule-set entries. The file tests run in a fresh temporary folder with a rules subfolder,
 * created in SetUp and removed in TearDown.
 */
#include "rule_sets.h"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "text.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;

// Valid tags are 1 to 64 characters of ASCII letters, digits, '-' and '_'. Dots, spaces, slashes,
// colons, non-ASCII bytes and an embedded NUL are refused.
TEST(RuleSetTag, Check) {
  for (const std::string& tag :
       std::vector<std::string>{"geosite-category-ru", "geoip-ru", "-", "_", "A9", std::string(64, 'a')}) {
    EXPECT_TRUE(is_valid_rule_set_tag(tag)) << tag;
  }
  for (const std::string& tag :
       std::vector<std::string>{"", std::string(65, 'a'), "geo.ru", "geo ru", "geo/ru", "geo\\ru", "geo:ru",
                                "..", "\xD0\xB3\xD0\xB5\xD0\xBE", std::string("geo\0ru", 6)}) {
    EXPECT_FALSE(is_valid_rule_set_tag(tag)) << tag;
  }
}

// Matching is whole-string and case sensitive, with no trimming and no prefix match.
TEST(RuleSetTag, ListContainsIsExact) {
  const std::vector<std::string> list = {"geoip-ru", "geosite-category-ru"};
  EXPECT_TRUE(list_contains(list, "geoip-ru"));
  EXPECT_FALSE(list_contains(list, "GeoIP-ru"));
  EXPECT_FALSE(list_contains(list, "geoip-ru "));
  EXPECT_FALSE(list_contains(list, "geoip"));
  EXPECT_FALSE(list_contains({}, ""));
}

// rule_set_path strips trailing separators of either kind, then joins with '\' if the folder
// contains any backslash and '/' otherwise. An empty or all-slash folder gives "/geoip-ru.srs".
TEST(RuleSetPath, SeparatorAndTrailingSeparators) {
  struct Case {
    std::string dir, path;
  };
  const Case cases[] = {
      {"{RULES}", "{RULES}/geoip-ru.srs"},
      {"/home/u/.local/share/app/rules", "/home/u/.local/share/app/rules/geoip-ru.srs"},
      {"/home/u/rules//", "/home/u/rules/geoip-ru.srs"},
      {"C:\\Users\\u\\AppData\\rules", "C:\\Users\\u\\AppData\\rules\\geoip-ru.srs"},
      {"C:\\rules\\/\\", "C:\\rules\\geoip-ru.srs"},
      {"C:/data\\rules/", "C:/data\\rules\\geoip-ru.srs"},  // any '\' chooses '\'
      {"", "/geoip-ru.srs"},
      {"///", "/geoip-ru.srs"},
  };
  for (const Case& c : cases) EXPECT_EQ(rule_set_path(c.dir, "geoip-ru"), c.path) << c.dir;
}

class RuleSetFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rvpn_rule_sets_XXXXXX").string();
    // mkdtemp replaces XXXXXX in the buffer, so tmpl then names the created folder.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "rules");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / "rules" / name, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

// Tags come back in ref order, repeats included. A folder named folder.srs counts as present,
// while bad.tag is dropped for its invalid tag even though its file exists.
TEST_F(RuleSetFiles, AvailableTagsKeepOrderRepeatsAndSkipInvalid) {
  write("geosite-a.srs", "x");
  write("bad.tag.srs", "x");
  write("geoip-b.srs", "x");
  fs::create_directory(dir_ / "rules" / "folder.srs");
  const std::vector<RuleSetRef> refs = {{"geosite-a", "u"}, {"bad.tag", "u"},   {"missing", "u"},
                                        {"geoip-b", "u"},   {"geosite-a", "u"}, {"folder", "u"}};
  EXPECT_EQ(available_rule_set_tags(refs, dir_),
            (std::vector<std::string>{"geosite-a", "geoip-b", "geosite-a", "folder"}));
  EXPECT_TRUE(available_rule_set_tags(refs, dir_ / "nowhere").empty());
}

// Missing files, folders and a tag like "../rules/one" are skipped, even though that last path
// would reach an existing file. An empty file still yields an entry with empty base64.
TEST_F(RuleSetFiles, PayloadsAreBase64AndSkipUnreadable) {
  write("empty.srs", "");
  write("one.srs", "A");
  write("bin.srs", std::string("\0\xFF\x10\x20", 4));
  fs::create_directory(dir_ / "rules" / "folder.srs");
  const std::vector<RuleSetPayload> payloads =
      rule_set_payloads({"empty", "missing", "one", "folder", "bin", "one", "../rules/one"}, dir_);
  const std::vector<RuleSetPayload> expected = {
      {"empty", ""}, {"one", "QQ=="}, {"bin", "AP8QIA=="}, {"one", "QQ=="}};
  EXPECT_EQ(payloads, expected);
}

TEST_F(RuleSetFiles, PayloadSizeCap) {
  write("at_cap.srs", std::string(kMaxRuleSetFileBytes, 'x'));
  write("over_cap.srs", std::string(kMaxRuleSetFileBytes + 1, 'x'));
  const std::vector<RuleSetPayload> payloads = rule_set_payloads({"at_cap", "over_cap"}, dir_);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].tag, "at_cap");
  // The cap is inclusive: at_cap is kept and over_cap is dropped. Base64 of n bytes takes 4 *
  // ceil(n / 3) characters; for example, 1 byte gives 4, as "A" gives "QQ==".
  EXPECT_EQ(payloads[0].base64.size(), 4 * ((kMaxRuleSetFileBytes + 2) / 3));
}

// Entries follow refs order, keeping the repeated geoip-ru. Only refs whose tag is both valid and
// available are included, so "bad tag" is skipped although it is listed as available.
TEST(LocalRuleSetEntry, DefinitionsOfAvailableValidTags) {
  const std::vector<RuleSetRef> refs = {{"geosite-category-ru", "u"},
                                        {"geoip-ru", "u"},
                                        {"not-here", "u"},
                                        {"bad tag", "u"},
                                        {"geoip-ru", "u"}};
  const std::vector<std::string> available = {"geoip-ru", "geosite-category-ru", "bad tag"};
  const std::vector<nlohmann::json> entries = local_rule_set_entry(refs, available, "{RULES}");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(
      entries[0].dump(),
      R"({"format":"binary","path":"{RULES}/geosite-category-ru.srs","tag":"geosite-category-ru","type":"local"})");
  EXPECT_EQ(entries[1]["tag"], "geoip-ru");
  EXPECT_EQ(entries[1]["path"], "{RULES}/geoip-ru.srs");
  EXPECT_EQ(entries[2]["tag"], "geoip-ru");
  EXPECT_TRUE(local_rule_set_entry(refs, {}, "{RULES}").empty());
  // A folder text from the system that is not valid UTF-8 still gives a printable value.
  EXPECT_EQ(local_rule_set_entry({{"geoip-ru", "u"}}, available, "/d\xFF")[0]["path"],
            "/d\xEF\xBF\xBD/geoip-ru.srs");
}

}  // namespace
}  // namespace rvpn
