/*
 * Tests list_processes with a scripted ProcessSource and both the Windows and Linux rule sets, the
 * name sort, a live scan of running programs, and pick_exe through a fake file dialog. ListSource
 * hands out its entries in order and then nullopt, which ends the listing. The PickExe fixture
 * runs pick_exe on its own Runtime. Each test answers the dialog from a detached thread, and
 * checks the normalised program name or the null it gets back.
 */
#include "page/process_list.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "async/runtime.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace rvpn {
namespace {

using nlohmann::json;

// at_ only grows, so once past the end every later call returns nullopt.
class ListSource : public ProcessSource {
 public:
  explicit ListSource(std::vector<ProcessEntry> entries) : entries_(std::move(entries)) {}
  std::optional<ProcessEntry> next() override {
    if (at_ >= entries_.size()) return std::nullopt;
    return entries_[at_++];
  }

 private:
  std::vector<ProcessEntry> entries_;
  std::size_t at_ = 0;
};

json entry(std::string exe, std::string path) {
  return json{{"exe", std::move(exe)}, {"path", std::move(path)}};
}

// Entries with no path are dropped, as are those under a Windows folder on any drive and in any
// case, but WindowsApps is kept. This program and the core are dropped too, matched on the path's
// file name in any case. After a stable sort on the ASCII-lowercased name, a neighbour with the
// same key is dropped, so the later app.exe and b.exe go. Ä and ä differ in bytes, so both stay.
TEST(ListProcesses, WindowsTableIsFilteredSortedAndNeighbourDuplicatesDropped) {
  ListSource source({
      {"b.exe", "C:\\Tools\\b.exe"},
      {"svchost.exe", "C:\\WINDOWS\\System32\\svchost.exe"},
      {"A.exe", "C:\\Apps\\A.exe"},
      {"app.exe", "D:\\One\\app.exe"},
      {"old.exe", "D:\\Windows\\old.exe"},
      {"Store.exe", "C:\\Program Files\\WindowsApps\\Store.exe"},
      {"c.exe", "C:\\Tools\\c.exe"},
      {"App.exe", "D:\\Two\\App.exe"},
      {"velto_vpn.exe", "C:\\Program Files\\RorevORU\\velto_vpn.exe"},
      {"core.exe", "E:\\x\\SING-BOX.EXE"},
      {"hidden.exe", std::nullopt},
      {"b.exe", "C:\\Other\\b.exe"},
      {"Äpfel.exe", "C:\\A\\Äpfel.exe"},
      {"äpfel.exe", "C:\\B\\äpfel.exe"},
  });
  const json got = list_processes(source, windows_process_rules());
  const json want = json::array({
      entry("A.exe", "C:\\Apps\\A.exe"),
      entry("app.exe", "D:\\One\\app.exe"),
      entry("b.exe", "C:\\Tools\\b.exe"),
      entry("c.exe", "C:\\Tools\\c.exe"),
      entry("Store.exe", "C:\\Program Files\\WindowsApps\\Store.exe"),
      entry("Äpfel.exe", "C:\\A\\Äpfel.exe"),
      entry("äpfel.exe", "C:\\B\\äpfel.exe"),
  });
  EXPECT_EQ(got, want) << got.dump(1);
  // json sorts object keys, so "exe" comes before "path".
  EXPECT_EQ(got[0].begin().key(), "exe");
}

// sshd and the journald program under /usr/lib/systemd are dropped, while a program under /usr/lib
// is kept. The invalid byte comes back replaced so the JSON holds valid UTF-8, and "bad" sorts
// before "bash".
TEST(ListProcesses, LinuxTableSkipsSystemProgramsOursAndTheCore) {
  ListSource source({
      {"sshd", "/usr/sbin/sshd"},
      {"systemd-journal", "/usr/lib/systemd/systemd-journald"},
      {"firefox-esr", "/usr/lib/firefox-esr/firefox-esr"},
      {"velto_vpn", "/opt/rorevoru/velto_vpn"},
      {"sing-box", "/home/u/bin/sing-box"},
      {"bash", "/usr/bin/bash"},
      {"bad\xff", "/home/u/bad\xff"},
  });
  const json got = list_processes(source, linux_process_rules());
  EXPECT_EQ(got,
            json::array({entry("bad\xEF\xBF\xBD", "/home/u/bad\xEF\xBF\xBD"), entry("bash", "/usr/bin/bash"),
                         entry("firefox-esr", "/usr/lib/firefox-esr/firefox-esr")}))
      << got.dump(1);
}

TEST(ListProcesses, NothingLeftGivesAnEmptyArray) {
  ListSource source({{"x", std::nullopt}, {"svc.exe", "C:\\Windows\\svc.exe"}});
  EXPECT_EQ(list_processes(source, windows_process_rules()), json::array());
}

// b and B tie and keep their input order, 1 then 2. "a" sorts before "ab", and E sorts as e,
// before z. é sorts last because its first byte is above every ASCII letter.
TEST(ListProcesses, SortIsStableAndByteOrderedOnLowerCaseKeys) {
  std::vector<ProcessItem> items = {{"b", "1"}, {"B", "2"}, {"ab", "3"}, {"a", "4"},
                                    {"Z", "5"}, {"é", "6"}, {"E", "7"}};
  sort_processes_by_name(items);
  std::vector<std::string> paths;
  for (const auto& i : items) paths.push_back(i.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"4", "3", "1", "2", "7", "5", "6"}));
}

// Copies sleep under a name longer than the kernel keeps, so the match must come from the full
// path and file name. The child is killed and reaped before the EXPECTs, so it is cleaned up on
// failure too.
TEST(ListProcesses, LiveRunFindsAProgramThisTestStarted) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "rvpn-procs-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  // Longer than the 15 bytes the kernel keeps of a process's own name.
  const fs::path program = dir / "rvpn-picker-live-test";
  fs::copy_file("/bin/sleep", program);
  pid_t pid = 0;
  std::string arg0 = program.string(), arg1 = "30";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  ASSERT_EQ(posix_spawn(&pid, arg0.c_str(), nullptr, nullptr, argv, environ), 0);

  auto listed = [&] {
    for (const auto& e : list_running_programs()) {
      if (e["path"] == program.string() && e["exe"] == "rvpn-picker-live-test") return true;
    }
    return false;
  };
  bool found = false;
  // The child's /proc entry names its program once exec has happened.
  for (int i = 0; i < 2000 && !found; ++i) {
    found = listed();
    if (!found) std::this_thread::yield();
  }
  // A program whose file is removed while it runs keeps its path and name.
  fs::remove(program);
  const bool found_after_removal = found && listed();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
  EXPECT_TRUE(found);
  EXPECT_TRUE(found_after_removal);
}

class PickExe : public ::testing::Test {
 protected:
  void SetUp() override { rt_.start(); }
  void TearDown() override {
    rt_.stop();
    rt_.join();
  }
  Result<json> pick(OpenFileDialog open) { return rt_.block_on(pick_exe(std::move(open))); }
  // A nullopt path is a cancelled dialog.
  void check(const std::vector<std::pair<std::optional<std::string>, json>>& cases) {
    for (const auto& [path, want] : cases) {
      // The dialog answers from a thread of its own, as the UI thread does.
      auto got = pick([path = path](FileChoice done) { std::thread([done, path] { done(path); }).detach(); });
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, want) << path.value_or("<cancelled>");
    }
  }
  Runtime rt_{2, 1};
};

// Both separator styles are accepted and the name keeps its case. A .lnk, a .sh and a bare ".exe"
// with nothing before it give null, and so does a cancel.
TEST_F(PickExe, AnswersTheNormalisedNameOrNull) {
  const std::vector<std::pair<std::optional<std::string>, json>> cases = {
      {"C:\\Tools\\Run.EXE", "Run.EXE"},
      {"/home/u/Tools/Run.EXE", "Run.EXE"},
      {"/home/u/Desktop/App.lnk", nullptr},
      {"/home/u/run.sh", nullptr},
      {"/home/u/.exe", nullptr},
      {std::nullopt, nullptr},
  };
  check(cases);
}

// A Linux program has no ".exe": the chosen file itself must be one that may be executed.
TEST_F(PickExe, LinuxProgramMustBeAnExecutableRegularFile) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "rvpn-pick-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  auto make = [&](const std::string& name, fs::perms perms) {
    std::ofstream(dir / name) << "#!/bin/sh\n";
    fs::permissions(dir / name, perms);
    return (dir / name).string();
  };
  using fs::perms;
  // Any execute bit, owner or group, is enough. A .exe name passes even without one, while a
  // folder and a missing file are refused.
  const std::vector<std::pair<std::optional<std::string>, json>> cases = {
      {make("tool", perms::owner_read | perms::owner_write | perms::owner_exec), "tool"},
      {make("group-tool", perms::owner_read | perms::group_exec), "group-tool"},
      {make("README", perms::owner_read | perms::owner_write), nullptr},
      {make("Game.exe", perms::owner_read), "Game.exe"},  // a Windows program run by a loader
      {dir.string(), nullptr},                            // a folder, executable but no program
      {(dir / "missing").string(), nullptr},
  };
  check(cases);
  // Through links the program that runs, and is listed, is the final target.
  fs::create_symlink(dir / "tool", dir / "tool-link");
  fs::create_symlink(dir / "tool-link", dir / "link-to-link");
  fs::create_symlink(dir / "README", dir / "doc-link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  check({{(dir / "tool-link").string(), "tool"},
         {(dir / "link-to-link").string(), "tool"},
         {(dir / "doc-link").string(), nullptr},
         {(dir / "dangling").string(), nullptr}});
  fs::remove_all(dir);
}

TEST_F(PickExe, LinuxProgramsKeepTheirNameAsTheyAreListed) {
  // A real system program is answered by its bare file name, with no ".exe" added.
  check({{"/usr/bin/env", "env"}});
}

// If the callback is destroyed without being called, or no dialog function is set, the wait ends
// with "channel closed" instead of hanging.
TEST_F(PickExe, DialogThatNeverAnswersGivesChannelClosed) {
  auto dropped = pick([](FileChoice done) { std::thread([d = std::move(done)] { (void)d; }).detach(); });
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error(), "channel closed");
  auto none = pick(OpenFileDialog{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "channel closed");
}

}  // namespace
}  // namespace rvpn
