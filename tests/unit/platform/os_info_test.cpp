/*
 * Tests the OS description helpers. pretty_name_from_os_release parses os-release text, and
 * os_product_name_from_files picks between a first and a fallback file, falling back to "Linux".
 * computer_name_from_bytes and the machine-id readers validate raw text. Fixture tests write their
 * inputs into a per-process temporary folder, and ThisMachine compares against gethostname.
 */
#include "os_info.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace rvpn {
namespace {

namespace fs = std::filesystem;

TEST(OsRelease, PrettyNameParsing) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Values follow shell-like quoting. Double quotes unescape a backslashed quote, backslash,
  // dollar or backtick but keep other escapes, single quotes keep everything, adjacent quoted
  // parts join, and a trailing comment is dropped. The last valid assignment wins. Values that
  // need expansion, hold unquoted spaces or semicolons, are empty, or hold control characters, NUL
  // or invalid UTF-8 give no name.
  const Case cases[] = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Fedora Linux 39 (Workstation Edition)'", "Fedora Linux 39 (Workstation Edition)"},
      {"PRETTY_NAME=Arch", "Arch"},
      {"  PRETTY_NAME=\"Indented\"  \r\n", "Indented"},
      {"PRETTY_NAME=\"say \\\"hi\\\" \\\\ \\$HOME \\`x\\`\"", "say \"hi\" \\ $HOME `x`"},
      {"PRETTY_NAME=\"keeps \\n as is\"", "keeps \\n as is"},
      {"PRETTY_NAME='single \\ stays'", "single \\ stays"},
      {"PRETTY_NAME=Two\\ words", "Two words"},
      {"PRETTY_NAME=\"Alt\"'Linux' # comment", "AltLinux"},
      {"# PRETTY_NAME=\"commented\"\nNAME=x", std::nullopt},
      {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"", "second"},
      {"PRETTY_NAME=\"good\"\nPRETTY_NAME=\"broken", "good"},  // a malformed line is ignored
      {"PRETTY_NAME=\"unterminated\nrest\"", std::nullopt},
      {"PRETTY_NAME=\"$(reboot)\"", std::nullopt},
      {"PRETTY_NAME=a;b", std::nullopt},
      {"PRETTY_NAME=two words", std::nullopt},
      {"PRETTY_NAME=\"\"", std::nullopt},
      {"PRETTY_NAME=\"tab\there\"", std::nullopt},  // control characters cannot go into a header
      {"PRETTY_NAME=\"bad \xFF utf8\"", std::nullopt},
      {"PRETTY_NAME=\"Альт Линукс\"", "Альт Линукс"},
      {"XPRETTY_NAME=\"x\"\nPRETTY_NAMEX=\"y\"", std::nullopt},
      {"", std::nullopt},
      {std::string("PRETTY_NAME=\"nul\0here\"", 22), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pretty_name_from_os_release(c.text), c.want) << c.text;
}

class OsReleaseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the folder name keeps concurrently running test programs apart.
    dir_ = fs::temp_directory_path() / ("os_info_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    // Binary mode writes the text byte for byte, with no newline translation.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  std::string path(const std::string& name) { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(OsReleaseFiles, FallbackOrder) {
  const auto usr = write("usr", "PRETTY_NAME=\"From usr\"\n");
  EXPECT_EQ(os_product_name_from_files(write("etc", "PRETTY_NAME=\"From etc\"\n"), usr), "From etc");
  EXPECT_EQ(os_product_name_from_files(path("missing"), usr), "From usr");
  // An existing first file is the only source, even without the name.
  EXPECT_EQ(os_product_name_from_files(write("etc2", "NAME=x\n"), usr), "Linux");
  EXPECT_EQ(os_product_name_from_files(path("missing"), path("missing2")), "Linux");
  // An oversized first file gives "Linux" rather than the fallback file's name, even though its
  // first line holds a valid name.
  EXPECT_EQ(os_product_name_from_files(write("big", "PRETTY_NAME=Big\n" + std::string(70000, '#')), usr),
            "Linux");
}

TEST(OsInfo, ThisMachine) {
  const auto name = os_product_name();
  EXPECT_FALSE(name.empty());
  char host[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(computer_name(), std::string(host));
  EXPECT_EQ(host_name(), std::optional<std::string>(host));
}

TEST(ComputerName, StrictText) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // Empty input stays empty. Bytes that are not UTF-8, or that hold control characters, give the
  // fixed fallback name.
  const Case cases[] = {
      {"workstation", "workstation"}, {"ноутбук", "ноутбук"},       {"", ""},
      {"bad\xC3", "Linux ПК"},        {"\xED\xA0\x80", "Linux ПК"},  // an encoded surrogate is not UTF-8
      {"line\r\nbreak", "Linux ПК"},
  };
  for (const auto& c : cases) EXPECT_EQ(computer_name_from_bytes(c.raw), c.want) << c.raw;
}

TEST_F(OsReleaseFiles, MachineId) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // A machine id is accepted only as exactly 32 hex digits in either case, kept as written, with
  // at most one trailing newline. The placeholder word, a short id, an extra newline, a leading
  // space, dashes and a non-hex letter are all refused.
  const Case cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"3D1219C7C4C5404AAA1F6D2A48ADFDA4\n", "3D1219C7C4C5404AAA1F6D2A48ADFDA4"},
      {"uninitialized\n", std::nullopt},
      {"", std::nullopt},
      {"3d1219c7c4c5404aaa1f6d2a48adfda\n", std::nullopt},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n\n", std::nullopt},
      {" 3d1219c7c4c5404aaa1f6d2a48adfda4", std::nullopt},
      {"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4", std::nullopt},
      {"3g1219c7c4c5404aaa1f6d2a48adfda4", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machine_id_from_text(c.text), c.want) << c.text;
    // The same table goes through the file reader, which must agree with the text parser.
    EXPECT_EQ(machine_id_from_file(write("machine-id", c.text)), c.want) << c.text;
  }
  EXPECT_EQ(machine_id_from_file(path("missing")), std::nullopt);
  // A 100-character file is refused.
  EXPECT_EQ(machine_id_from_file(write("huge", std::string(100, 'a'))), std::nullopt);
}

}  // namespace
}  // namespace rvpn
