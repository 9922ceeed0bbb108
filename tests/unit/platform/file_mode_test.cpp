#include "file_mode.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "../async_test_util.h"
#include "installer_start.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Makes a file and a folder the way code that names no mode does.
void make_plain(const fs::path& file, const fs::path& folder) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
}

// The umask is the process's: this test is the only one of its program, so it changes no other.
TEST(FileMode, NewFilesArePrivateWhileAnInstallerGetsTheSessionsUmask) {
  std::string tmpl = (fs::temp_directory_path() / "rvpn-mode-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  ::umask(022);  // a usual session's
  make_created_files_private();

  make_plain(dir / "before", dir / "before.d");
  EXPECT_EQ(mode_of(dir / "before"), 0600u);
  EXPECT_EQ(mode_of(dir / "before.d"), 0700u);

  // The installer sees the session's umask, and what it makes follows it.
  const fs::path script = dir / "setup.sh";
  const fs::path marker = dir / "ran";
  std::ofstream(script) << "#!/bin/sh\numask > \"" << marker.string() << ".tmp\"\n"
                        << "mkdir \"" << (dir / "installed").string() << "\"\n"
                        << "mv \"" << marker.string() << ".tmp\" \"" << marker.string() << "\"\n";
  fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_TRUE(start_installer(script, {}).ok());
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(marker); }));
  std::ostringstream seen;
  seen << std::ifstream(marker).rdbuf();
  EXPECT_EQ(seen.str(), "0022\n");
  EXPECT_EQ(mode_of(dir / "installed"), 0755u);

  // The client itself is back to private files.
  make_plain(dir / "after", dir / "after.d");
  EXPECT_EQ(mode_of(dir / "after"), 0600u);
  EXPECT_EQ(mode_of(dir / "after.d"), 0700u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rvpn
