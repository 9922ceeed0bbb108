#include "processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

extern char** environ;

namespace rvpn {
namespace {

namespace fs = std::filesystem;

// A child running `program` ("sleep 30") until the object goes away.
class Child {
 public:
  explicit Child(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    ok_ = ::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) == 0;
  }
  ~Child() {
    if (!ok_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// /proc/<pid>/exe of a just-spawned child names the new program only once exec has happened.
std::vector<ProcessItem> foreign_processes_once_listed(const std::string& path) {
  std::vector<ProcessItem> items;
  for (int attempt = 0; attempt < 200; ++attempt) {
    items.clear();
    ProcessTable table;
    while (auto item = next_foreign_process(table)) items.push_back(*item);
    for (const auto& i : items) {
      if (i.path == path) return items;
    }
    ::usleep(10'000);
  }
  return items;
}

TEST(ProcessTable, FindsChildAndSkipsOurOwnPrograms) {
  const fs::path dir = fs::temp_directory_path() / ("proc_test_" + std::to_string(::getpid()));
  const fs::path velto = dir / "Velto" / "sleep";
  fs::create_directories(velto.parent_path());
  fs::copy_file(fs::canonical("/bin/sleep"), velto);

  const std::string sleep_path = fs::canonical("/bin/sleep").string();
  {
    Child plain(sleep_path);
    Child ours(velto.string());
    ASSERT_TRUE(plain.ok());
    ASSERT_TRUE(ours.ok());
    // Give the second child time to exec as well before the listing that must not show it.
    ::usleep(100'000);
    const auto items = foreign_processes_once_listed(sleep_path);
    bool found = false;
    for (const auto& i : items) {
      if (i.path == sleep_path) {
        EXPECT_EQ(i.name, "sleep");
        found = true;
      }
      EXPECT_EQ(i.path.find("Velto"), std::string::npos) << i.path;
      EXPECT_FALSE(i.path.starts_with("/usr/sbin/")) << i.path;
    }
    EXPECT_TRUE(found) << "the child /bin/sleep was not listed";

    // The skipped child was there all along: the filter, not the table, left it out.
    bool raw_velto = false;
    ProcessTable raw;
    while (auto e = raw.next())
      raw_velto = raw_velto || (e->path && *e->path == fs::canonical(velto).string());
    EXPECT_TRUE(raw_velto);
  }
  fs::remove_all(dir);
}

TEST(ProcessTable, EntriesOfTheRawTable) {
  ProcessTable table;
  bool self = false;
  const auto me = fs::read_symlink("/proc/self/exe").string();
  while (auto e = table.next()) {
    if (e->path && *e->path == me) self = true;
  }
  EXPECT_TRUE(self);
  EXPECT_EQ(table.next(), std::nullopt) << "an exhausted table stays exhausted";

  ProcessTable none("/nonexistent-proc");
  EXPECT_EQ(none.next(), std::nullopt);
}

}  // namespace
}  // namespace rvpn
