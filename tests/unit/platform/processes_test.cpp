/*
 * Tests the process listing: `ProcessTable` yields raw entries whose executable path may be
 * absent, and `next_foreign_process` draws from such a table and yields `ProcessItem`s with a name
 * and path, leaving out entries whose path contains the test's marker directory or lies under
 * /usr/sbin/. `Child` keeps a spawned helper alive for one scope, and the filtered listing is
 * checked only after both helpers show in the raw table.
 */
#include "processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../async_test_util.h"

extern char** environ;

namespace rvpn {
namespace {

namespace fs = std::filesystem;

// A child running `program` ("sleep 30") until the object goes away.
class Child {
 public:
  // Spawns `program` with the single argument "30", using the path as given and inheriting this
  // process's environment; `ok_` records whether the spawn succeeded, and on failure the
  // destructor does nothing.
  explicit Child(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    ok_ = ::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) == 0;
  }
  // Killing alone would leave a zombie; the waitpid reaps it so it does not linger in later
  // listings.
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

TEST(ProcessTable, FindsChildAndSkipsOurOwnPrograms) {
  // The directory name carries this process's id, so parallel runs do not share it.
  const fs::path dir = fs::temp_directory_path() / ("proc_test_" + std::to_string(::getpid()));
  const fs::path velto = dir / "Velto" / "sleep";
  fs::create_directories(velto.parent_path());
  // canonical follows any symlink so the real binary is copied; copy_file throws if the copy
  // already exists.
  fs::copy_file(fs::canonical("/bin/sleep"), velto);

  // Paths are compared in canonical form, the form the raw table is matched against below.
  const std::string sleep_path = fs::canonical("/bin/sleep").string();
  {
    Child plain(sleep_path);
    Child ours(velto.string());
    ASSERT_TRUE(plain.ok());
    ASSERT_TRUE(ours.ok());
    // Both children show under their own programs once they have exec'd; only then does the
    // listing below prove that the filter left ours out.
    const std::string velto_path = fs::canonical(velto).string();
    const auto raw_has = [](const std::string& path) {
      ProcessTable raw;
      while (auto e = raw.next())
        if (e->path && *e->path == path) return true;
      return false;
    };
    ASSERT_TRUE(testing::eventually([&] { return raw_has(sleep_path) && raw_has(velto_path); }));
    std::vector<ProcessItem> items;
    ProcessTable table;
    while (auto item = next_foreign_process(table)) items.push_back(*item);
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
  // The test binary itself must appear, found through the path /proc/self/exe links to.
  EXPECT_EQ(table.next(), std::nullopt) << "an exhausted table stays exhausted";

  // A table rooted at a directory that does not exist yields no entries instead of failing.
  ProcessTable none("/nonexistent-proc");
  EXPECT_EQ(none.next(), std::nullopt);
}

}  // namespace
}  // namespace rvpn
