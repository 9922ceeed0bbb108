// The shell's pure parts: shortcut texts, the start-at-login entry, the embedded page, the page
// message bounds, the application identifier and the tray images.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "autostart.h"
#include "gtk_page.h"
#include "gtk_shell.h"
#include "page_assets.h"
#include "shortcut.h"
#include "tray_icons.h"

namespace rvpn::shell {
namespace {

namespace fs = std::filesystem;

// Each case pairs a shortcut text with its accelerator, or nullopt where it must be refused: case
// and spaces around plus signs are ignored, CommandOrControl becomes Control, and empty text, a
// trailing plus, an unknown modifier, a missing key, F99 and a semicolon key are refused.
TEST(Shortcut, TextsBecomeAccelerators) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Ctrl+Alt+P", "<Control><Alt>p"},
      {"ctrl + shift + F5", "<Control><Shift>F5"},
      {"CommandOrControl+Space", "<Control>space"},
      {"Super+1", "<Super>1"},
      {"P", "p"},
      {"", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"Hyper+P", std::nullopt},
      {"Ctrl+Alt", std::nullopt},
      {"Ctrl+F99", std::nullopt},
      {"Ctrl+;", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(shortcut_to_accelerator(text), want) << text;
}

TEST(Autostart, EntryQuotesTheProgramAndSwitchesOnAndOff) {
  EXPECT_EQ(quote_exec_arg("/opt/my app/velto_vpn"), "\"/opt/my app/velto_vpn\"");
  // Dollar, double quote and backquote must each come back preceded by two backslashes, and
  // percent doubled; C++ escaping doubles the backslashes again in the literal.
  EXPECT_EQ(quote_exec_arg("/a/$x\"y`%"), "\"/a/\\\\$x\\\\\"y\\\\`%%\"");

  // mkdtemp rewrites the trailing XXXXXX in place, so the template must live in a mutable string.
  std::string tmpl = (fs::temp_directory_path() / "rvpn-autostart-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  // autostart_entry_path builds on XDG_CONFIG_HOME, so pointing it at the fresh directory keeps
  // the test out of the real autostart folder.
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  const fs::path entry = autostart_entry_path("example.rorevoru.vpn");
  EXPECT_EQ(entry, dir / "autostart" / "example.rorevoru.vpn.desktop");

  ASSERT_TRUE(enable_autostart(entry, "/opt/R VPN/velto_vpn", "RorevORU").ok());
  std::ifstream in(entry);
  std::stringstream text;
  text << in.rdbuf();
  // Newlines on both sides require Exec to be a whole line: the quoted program, then --autostart.
  EXPECT_NE(text.str().find("\nExec=\"/opt/R VPN/velto_vpn\" --autostart\n"), std::string::npos)
      << text.str();
  struct stat st {};
  ASSERT_EQ(stat(entry.c_str(), &st), 0);
  // Only permission bits are compared: owner read and write, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(disable_autostart(entry).ok());
  EXPECT_FALSE(fs::exists(entry));
  // Disabling an already missing entry still succeeds.
  EXPECT_TRUE(disable_autostart(entry).ok());
  unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(dir);
}

TEST(PageAssets, EveryEmbeddedFileDecodesAndUnknownOrBrokenDataIsRefused) {
  const auto& assets = embedded_page();
  ASSERT_NE(find_asset(assets, "index.html"), nullptr);
  ASSERT_NE(find_asset(assets, "app.js"), nullptr);
  EXPECT_EQ(find_asset(assets, "missing.html"), nullptr);
  // Lookup takes bare names; a leading slash is not found.
  EXPECT_EQ(find_asset(assets, "/index.html"), nullptr);
  for (const auto& a : assets) {
    auto text = brotli_decode(a.brotli, kMaxAssetBytes);
    ASSERT_TRUE(text.has_value()) << a.path;
    EXPECT_FALSE(text->empty()) << a.path;
  }
  const auto* index = find_asset(assets, "index.html");
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(brotli_decode(index->brotli, kMaxAssetBytes)->find("<script src=\"app.js\">"), std::string::npos);
  // Truncated, corrupt and oversize data.
  EXPECT_FALSE(brotli_decode(index->brotli.first(index->brotli.size() / 2), kMaxAssetBytes));
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x11};
  EXPECT_FALSE(brotli_decode(junk, kMaxAssetBytes));
  // A 100-byte limit is below the decoded page's size, so decoding must refuse.
  EXPECT_FALSE(brotli_decode(index->brotli, 100));
}

TEST(PageAssets, PolicyLocksScriptsConnectionsAndFramesDown) {
  const std::string csp = page_csp("https://rorevoru.example");
  for (const char* part :
       {"default-src 'self'", "script-src 'self';", "connect-src 'none'", "object-src 'none'",
        "base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'",
        "frame-src https://rorevoru.example;", "img-src 'self' data: https://rorevoru.example;"}) {
    // A trailing semicolon in a part requires that directive to list nothing beyond the given
    // sources.
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(csp.find("ipc:"), std::string::npos);
}

TEST(PageMessages, NestingDepthIsBounded) {
  EXPECT_TRUE(json_depth_within(R"({"a":[1,{"b":2}]})", 3));
  EXPECT_FALSE(json_depth_within(R"({"a":[1,{"b":2}]})", 2));
  // Brackets inside a string, even after an escaped quote, must not count toward depth.
  EXPECT_TRUE(json_depth_within(R"({"a":"[[[[[[\"{{{{"})", 1));
  // Unclosed brackets, though not valid JSON, must still fail the bound.
  EXPECT_FALSE(json_depth_within(std::string(1000, '['), 64));
}

TEST(MainThread, WorkPostedFromAnotherThreadWaitsForTheMainThread) {
  // No thread iterates the default context while the worker posts: the work must wait for the
  // main thread's next iteration rather than run on the worker.
  std::mutex mutex;
  std::optional<std::thread::id> ran_on;
  auto ran = [&] {
    std::lock_guard lock(mutex);
    return ran_on;
  };
  std::thread worker([&] {
    post_to_main([&] {
      std::lock_guard lock(mutex);
      ran_on = std::this_thread::get_id();
    });
  });
  const std::thread::id worker_id = worker.get_id();
  // After the join, post_to_main has returned on the worker, so a run there would already be
  // recorded.
  worker.join();
  ASSERT_NE(ran(), std::optional(worker_id)) << "the work ran on the posting thread";
  while (!ran()) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(ran(), std::optional(std::this_thread::get_id()));
}

TEST(ScriptEngine, AContextOfOurOwnEndsCleanly) {
  // Ending a script context ends its script machine, whose teardown releases the engine's own shared
  // pointers; in the sanitizer build that must not reach this program's type-checked copies.
  JSCContext* ctx = jsc_context_new();
  JSCValue* length =
      jsc_context_evaluate(ctx, "const a = []; for (let i = 0; i < 1000; ++i) a.push({i}); a.length", -1);
  EXPECT_EQ(jsc_value_to_int32(length), 1000);
  g_object_unref(length);
  g_object_unref(ctx);
}

TEST(ApplicationId, ReversedHostPlusVpn) {
  EXPECT_EQ(application_id("https://rorevoru.example"), "example.rorevoru.vpn");
  // Port and path are dropped, labels reversed, hyphens turned into underscores.
  EXPECT_EQ(application_id("https://my-vpn.example.org:8443/x"), "org.example.my_vpn.vpn");
  // Labels starting with a digit gain a leading underscore.
  EXPECT_EQ(application_id("https://127.0.0.1"), "_1._0._0._127.vpn");
}

TEST(TrayIcons, ThreeDistinctImagesWithTransparentCorners) {
  const auto off = draw_tray_icon(TrayIconKind::off);
  const auto active = draw_tray_icon(TrayIconKind::active);
  const auto trouble = draw_tray_icon(TrayIconKind::trouble);
  for (const auto* img : {&off, &active, &trouble}) {
    ASSERT_EQ(img->width, 64);
    // 64 by 64 pixels at four bytes each gives 16384 bytes.
    ASSERT_EQ(img->argb.size(), 64u * 64 * 4);
    EXPECT_EQ(img->argb[0], 0) << "top-left corner is transparent";
  }
  EXPECT_NE(off.argb, active.argb);
  EXPECT_NE(active.argb, trouble.argb);
  // The alert dot sits in the lower right corner: opaque and red at its centre.
  const std::size_t centre = (50u * 64 + 50u) * 4;
  EXPECT_EQ(trouble.argb[centre], 255);
  EXPECT_EQ(trouble.argb[centre + 1], 0xE8);
  // The active image is transparent there, so the dot is only in the trouble image.
  EXPECT_EQ(active.argb[centre], 0);
}

}  // namespace
}  // namespace rvpn::shell
