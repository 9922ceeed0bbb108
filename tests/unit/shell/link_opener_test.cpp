// Opening a link with the desktop's handler for its scheme, against a handler of the test's own.
#include "gtk_link_opener.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "../async_test_util.h"
#include "file_mode.h"

namespace rvpn::shell {
namespace {

namespace fs = std::filesystem;

// GIO reads the folders below once, at its first use: this test is the only one of its program,
// and the umask it changes is the process's.
TEST(LinkOpener, TheHandlerGetsTheLinkAsOneArgumentAndTheSessionsUmask) {
  std::string tmpl = (fs::temp_directory_path() / "rvpn-links-XXXXXX").string();
  const fs::path home = ::mkdtemp(tmpl.data());
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_DATA_DIRS", (home / "none").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (home / "none").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  fs::create_directories(home / "data" / "applications");
  fs::create_directories(home / "config");

  const fs::path handler = home / "handler.sh";
  const fs::path seen = home / "seen";
  std::ofstream(handler) << "#!/bin/sh\n{ umask; printf '%s\\n' \"$#\" \"$1\"; } > \"" << seen.string()
                         << ".tmp\"\nmv \"" << seen.string() << ".tmp\" \"" << seen.string() << "\"\n";
  fs::permissions(handler, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(home / "data" / "applications" / "rvpn-test-handler.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/rvpntest;\n";
  std::ofstream(home / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/rvpntest=rvpn-test-handler.desktop\n";

  ::umask(022);  // a usual session's
  make_created_files_private();
  const std::string url = "rvpntest://open/x?a=1;$(id)&c='d'";
  const Result<void> opened = open_with_default_handler(url);
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_TRUE(rvpn::testing::eventually([&] { return fs::exists(seen); }));
  std::ostringstream text;
  text << std::ifstream(seen).rdbuf();
  EXPECT_EQ(text.str(), "0022\n1\n" + url + "\n");

  EXPECT_FALSE(open_with_default_handler("rvpnnohandler://x").ok());
  fs::remove_all(home);
}

}  // namespace
}  // namespace rvpn::shell
