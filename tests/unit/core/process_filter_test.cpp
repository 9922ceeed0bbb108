#include "process_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace rvpn {
namespace {

// A process table held in memory, handed out in its own order.
class FakeTable : public ProcessSource {
 public:
  explicit FakeTable(std::vector<ProcessEntry> entries) : entries_(std::move(entries)) {}
  std::optional<ProcessEntry> next() override {
    if (pos_ == entries_.size()) return std::nullopt;
    return entries_[pos_++];
  }

 private:
  std::vector<ProcessEntry> entries_;
  std::size_t pos_ = 0;
};

std::vector<ProcessItem> drain(std::vector<ProcessEntry> entries, const ProcessFilterRules& rules) {
  FakeTable table(std::move(entries));
  std::vector<ProcessItem> out;
  while (auto item = next_foreign_process(table, rules)) out.push_back(*item);
  return out;
}

struct Case {
  const char* path;
  bool kept;
};

void expect_cases(const std::vector<Case>& cases, const ProcessFilterRules& rules) {
  for (const auto& c : cases) {
    const auto items = drain({{"prog", std::string(c.path)}}, rules);
    EXPECT_EQ(items.size(), c.kept ? 1u : 0u) << c.path;
  }
}

TEST(ProcessFilter, WindowsRules) {
  expect_cases(
      {
          {"C:\\Windows\\System32\\svchost.exe", false},
          {"D:\\tools\\WINDOWS\\x.exe", false},                  // a windows folder at any depth
          {"C:\\Program Files\\Windows Defender\\m.exe", true},  // "windows " is not a folder named windows
          {"C:\\Windows.old\\a.exe", true},
          {"C:\\Program Files\\RorevORU\\Velto_VPN.exe", false},
          {"C:\\Users\\a\\VELTO\\tool.exe", false},
          {"C:\\any\\where\\sing-box.exe", false},
          {"C:\\any\\where\\SING-BOX.EXE", false},
          {"C:\\any\\where\\sing-box.exe.bak", true},
          {"C:\\Program Files\\Mozilla Firefox\\firefox.exe", true},
      },
      windows_process_rules());
}

TEST(ProcessFilter, LinuxRules) {
  expect_cases(
      {
          {"/usr/sbin/cron", false},
          {"/sbin/agetty", false},
          {"/usr/libexec/gvfsd", false},
          {"/usr/lib/systemd/systemd-journald", false},
          {"/opt/velto/velto_vpn", false},
          {"/home/u/Velto-build/app", false},
          {"/opt/rorevoru/sing-box", false},
          {"/usr/bin/sing-box", false},
          {"/opt/x/my-sing-box", false},  // the path ends in the core's name, as the Windows rule reads
          {"/opt/x/SING-BOX.EXE", false},
          {"/usr/bin/not-sing-box-helper", true},
          {"/usr/local/sbin/tool", true},  // only the system's own folders at their fixed places
          {"/home/u/usr/sbin/x", true},
          {"/usr/lib/firefox/firefox", true},
          {"/usr/bin/sleep", true},
      },
      linux_process_rules());
}

TEST(ProcessFilter, SkipsMissingPathsAndKeepsTableOrder) {
  const auto items = drain(
      {
          {"kworker", std::nullopt},
          {"firefox.exe", "C:\\Program Files\\Mozilla Firefox\\firefox.exe"},
          {"svchost.exe", "C:\\Windows\\System32\\svchost.exe"},
          {"Code.exe", "C:\\Users\\Аня\\AppData\\Local\\Programs\\Microsoft VS Code\\Code.exe"},
      },
      windows_process_rules());
  const std::vector<ProcessItem> want = {
      {"firefox.exe", "C:\\Program Files\\Mozilla Firefox\\firefox.exe"},
      {"Code.exe", "C:\\Users\\Аня\\AppData\\Local\\Programs\\Microsoft VS Code\\Code.exe"},
  };
  EXPECT_EQ(items, want);
}

TEST(ProcessFilter, UnicodeCaseAndInvalidBytes) {
  // Full Unicode lower-casing: Cyrillic and Greek folders match their lower-case rules.
  ProcessFilterRules cyr{{"\\программы\\"}, {}, {}};
  EXPECT_TRUE(drain({{"a", "D:\\ПРОГРАММЫ\\a.exe"}}, cyr).empty());
  EXPECT_EQ(lower_case_utf8("ΣΊΣΥΦΟΣ İ"), "σίσυφος i\xCC\x87");  // final sigma, dotted I

  // Invalid bytes in name and path come back as U+FFFD; the path keeps its letter case.
  const auto items = drain({{"a\xFF", std::string("/opt/App\xC0/run")}}, linux_process_rules());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "a\xEF\xBF\xBD");
  EXPECT_EQ(items[0].path, "/opt/App\xEF\xBF\xBD/run");

  // A path whose invalid bytes hide "velto" still matches once repaired.
  EXPECT_TRUE(drain({{"x", std::string("/opt/\xFFVELTO/x")}}, linux_process_rules()).empty());
}

}  // namespace
}  // namespace rvpn
