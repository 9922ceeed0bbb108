/*
 * Tests installing an update end to end, from picking download addresses to starting the
 * installer. installer_candidates picks download addresses from the version answer, and
 * installer_file_name and sha256_hex name and check the file. install_update downloads, verifies,
 * saves and starts the installer, then exits the app. The fixture replaces the launcher with a
 * lambda that records the file, its arguments, permission bits and contents, and it counts exit
 * calls instead of exiting. Failure tests check the error text, that nothing launched and that the
 * temp root is left empty. An fsync defined in this program lets one test change the saved file
 * between its write and its read-back, and start_installer runs a real shell script.
 */
#include "backend/update_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "../../async_test_util.h"
#include "../backend_fixture.h"
#include "backend/backend_client.h"
#include "fake_backend.h"
#include "installer_start.h"
#include "state_files.h"

namespace rvpn {
namespace {

using nlohmann::json;
using testing::BackendTest;
using testing::Reply;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// While set, the fsync below changes the first byte of a saved installer before syncing it, as
// another process could between the installer's write and its read-back.
std::atomic<bool> tamper_with_saved_installer{false};

constexpr const char* kVersion = "/app/api/desktop/version";
constexpr const char* kUsage = "/app/api/desktop/usage";

TEST(InstallerCandidates, KeepsSecureAndBackEndAddressesOnceInOrder) {
  const std::string origin = "https://o.example";
  struct Case {
    json answer;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{{"url", "/files/setup.exe"}, {"urls", json::array()}}, {"https://o.example/files/setup.exe"}},
      {{{"url", "http://a/x"}, {"urls", {"http://b/y", "ftp://c"}}}, {}},
      {{{"url", "https://a/x"}, {"urls", {"https://a/x", "https://b/y", 5, "https://b/y"}}},
       {"https://a/x", "https://b/y"}},
      {{{"url", 1}, {"urls", {"/p", "HTTPS://up/x"}}}, {"https://o.example/p"}},
      {{{"urls", "https://a/x"}}, {}},
      {json::array({"https://a/x"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(installer_candidates(c.answer, origin), c.want) << c.answer.dump();
}

TEST(InstallerCandidates, LongListsKeepTheFirstOfEachAddressLikeAPlainScan) {
  // Enough addresses, many repeated and some sharing most of their text, for the lookup table to
  // collide and wrap; with and without "url" ahead of the list.
  json urls = json::array();
  for (int i = 0; i < 5000; ++i) {
    // n takes 1500 values over 5000 indices, so each address appears three or four times, and one
    // in five is a relative path.
    const int n = (i * 7919) % 1500;
    urls.push_back(n % 5 == 0 ? "/m/" + std::to_string(n)
                              : "https://mirror-" + std::to_string(n) + ".example/s");
  }
  for (const json& answer : {json{{"urls", urls}}, json{{"url", "/m/0"}, {"urls", urls}}}) {
    std::vector<std::string> want;
    auto consider = [&](const std::string& u) {
      // The reference expands relative paths the same way, then keeps first occurrences by a
      // linear search.
      const std::string full = u.starts_with("/") ? "https://o.example" + u : u;
      if (std::find(want.begin(), want.end(), full) == want.end()) want.push_back(full);
    };
    if (answer.contains("url")) consider(answer["url"]);
    for (const auto& u : urls) consider(u);
    EXPECT_EQ(installer_candidates(answer, "https://o.example"), want);
  }
}

TEST(InstallerCandidates, AddressesChosenToCollideUnderAFixedHashCostFewProbes) {
  // 2,048 distinct addresses, each named twice, make a table of 8,192 slots. These are chosen so
  // that std::hash puts them all into its first 128 slots: a back end that knows the hash could
  // make one cluster of them, and each address would be compared with about a thousand others.
  constexpr std::size_t kDistinct = 2048;
  constexpr std::size_t kTableSize = 8192;
  const std::hash<std::string_view> fixed_hash;
  std::vector<std::string> chosen;
  for (int k = 0; chosen.size() < kDistinct; ++k) {
    std::string url = "https://mirror-" + std::to_string(k) + ".example/setup.exe";
    // A URL is kept when its fixed hash lands in the lowest 8192/64 = 128 slots of an 8192-slot
    // table.
    if ((fixed_hash(url) & (kTableSize - 1)) < kTableSize / 64) chosen.push_back(std::move(url));
  }
  json urls = json::array();
  for (int round = 0; round < 2; ++round) {
    for (const auto& u : chosen) urls.push_back(u);
  }
  std::size_t probes = 0;
  // The optional third argument counts comparisons. The result must equal `chosen` in order, since
  // the second round only repeats addresses.
  EXPECT_EQ(installer_candidates(json{{"urls", urls}}, "https://o.example", &probes), chosen);
  // A few comparisons per address under an unknown key; a cluster would need thousands each.
  EXPECT_LE(probes, 8 * urls.size());
}

// Rows: characters outside the kept set are dropped, so "1.2.0 beta/2" becomes "1.2.0beta2". In
// "../../x" the dots stay but the slashes go, so no separator reaches the name. A missing or
// non-string version gives "new".
TEST(InstallerFileName, KeepsOnlySafeCharactersOfTheVersion) {
  EXPECT_EQ(installer_file_name({{"version", "1.2.0 beta/2"}}), "RorevORU-setup-1.2.0beta2.exe");
  EXPECT_EQ(installer_file_name({{"version", "../../x"}}), "RorevORU-setup-....x.exe");
  EXPECT_EQ(installer_file_name({{"version", 3}}), "RorevORU-setup-new.exe");
  EXPECT_EQ(installer_file_name(json::object()), "RorevORU-setup-new.exe");
}

TEST(Sha256Hex, KnownDigest) {
  // The standard SHA-256 digest of "abc", in lower-case hex.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Used by good_answer to show that the digest from the back end is matched regardless of case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each test installs a BackendClient as the app's back end, so install_update uses its install
// flag and usage slot. The installer body is 300000 bytes plus "end", large enough for many
// progress steps.
class UpdateInstallTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    app_ = make_app();
    client_ = std::make_shared<BackendClient>(env_);
    app_->set_backend(client_);
    fs::create_directories(temp_root());
    installer_ = std::string(300000, 'i');
    installer_ += "end";
  }
  void TearDown() override {
    BackendTest::TearDown();
    app_.reset();
  }

  fs::path temp_root() const { return dir_.path() / "tmp"; }
  InstallOptions options() {
    InstallOptions o;
    o.ca_file = backend_->ca_file();
    o.temp_root = temp_root();
    // Stands in for starting the program and records, under mu_, what would have run, so tests can
    // check it afterwards.
    o.launch = [this](const fs::path& file, const std::vector<std::string>& args) -> Result<void> {
      std::lock_guard lock(mu_);
      launched_.push_back(file);
      args_ = args;
      struct stat f {
      }, d{};
      ::stat(file.c_str(), &f);
      ::stat(file.parent_path().c_str(), &d);
      // Only permission bits are kept, so the checks can compare with 0500 and 0700.
      file_mode_ = f.st_mode & 07777;
      dir_mode_ = d.st_mode & 07777;
      // The read-back limit of 1 MiB holds the 300003-byte installer.
      auto text = read_file_bounded(file, 1u << 20);
      on_disk_ = text ? *text : std::string();
      // Refusing after recording lets a test see the file that was about to start and what happens
      // to it afterwards.
      if (refuse_) return Error{"refused"};
      return {};
    };
    // Counts exit requests instead of ending the test process.
    o.exit_app = [this] { ++exits_; };
    return o;
  }
  Result<json> install(InstallOptions o) {
    // The client's install flag keeps a second install from running while one is in progress.
    return run(install_update(app_, client_->install_flag(), env_, o));
  }
  Result<json> install() { return install(options()); }
  void answer(json version) { backend_->set(kVersion, Reply::json(version)); }
  json good_answer(std::string url = "/files/setup.exe") const {
    // The digest is sent in upper case, which the install must still accept.
    return {{"version", "1.2.0 beta/2"}, {"sha256", upper(sha256_hex(installer_))}, {"url", url}};
  }
  std::vector<json> progress() const { return shell_->events_named("update-progress"); }
  bool temp_root_empty() const { return fs::is_empty(temp_root()); }

  std::shared_ptr<App> app_;
  std::shared_ptr<BackendClient> client_;
  std::string installer_;
  std::mutex mu_;
  std::vector<fs::path> launched_;
  std::vector<std::string> args_;
  std::string on_disk_;
  unsigned file_mode_ = 0, dir_mode_ = 0;
  bool refuse_ = false;
  std::atomic<int> exits_{0};
};

// Success path: the file is named from the version and placed in a subdirectory of the temp root.
// That directory has mode 0700 and the file mode 0500 when it starts with "/P /UPDATE /R". The app
// exits once, after saving traffic (777), sending the pending usage report (fails 2) and going
// "off".
TEST_F(UpdateInstallTest, DownloadsVerifiesStartsTheSavedFileAndExits) {
  backend_->set("/files/setup.exe", Reply::text(installer_));
  answer(good_answer());
  // A pending usage report goes out before the exit.
  *app_->account.try_write() = Account{"tok", "https://s.example/1", "", "telegram"};
  backend_->set(kUsage, Reply::json(json::object()));
  UsageRecord record;
  record.install_id = std::string(32, 'a');
  record.fails = 2;
  *client_->usage()->slot.try_lock() = record;
  // This traffic count must reach the data directory before the exit.
  app_->traffic.try_lock()->proxy = 777;

  auto r = install();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0].filename(), "RorevORU-setup-1.2.0beta2.exe");
  EXPECT_EQ(launched_[0].parent_path().parent_path(), temp_root());
  EXPECT_EQ(args_, (std::vector<std::string>{"/P", "/UPDATE", "/R"}));
  EXPECT_EQ(on_disk_, installer_) << "the started file is the verified one";
  EXPECT_EQ(dir_mode_, 0700u);
  EXPECT_EQ(file_mode_, 0500u) << "nobody may change the file between its check and its start";
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(load_traffic(dir_.path() / "data").proxy, 777u);
  ASSERT_EQ(backend_->requests_to(kUsage).size(), 1u);
  EXPECT_EQ(json::parse(backend_->requests_to(kUsage)[0].body)["fails"], 2);
  EXPECT_EQ(shell_->statuses().back(), "off");

  const auto events = progress();
  ASSERT_GE(events.size(), 2u);
  // Percent values 0 to 100 are 101 events, and the closing "installing" event makes the bound
  // 102.
  EXPECT_LE(events.size(), 102u) << "at most one event per whole percent";
  EXPECT_EQ(events.back(), json({{"done", 1}, {"installing", true}, {"total", 1}}));
  std::uint64_t last_done = 0;
  // Every event but the closing one carries the real total and a strictly rising byte count, which
  // ends at the full size.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["total"], installer_.size());
    EXPECT_GT(events[i]["done"].get<std::uint64_t>(), last_done);
    last_done = events[i]["done"];
  }
  EXPECT_EQ(last_done, installer_.size());
  // The installer download is sent without the app token.
  EXPECT_FALSE(backend_->requests_to("/files/setup.exe").at(0).header("x-app-token"));
}

// A refused start returns kUpdateRefused and deletes the saved file, leaving the temp root empty,
// and the app does not exit. Because the connection was on, it is first taken "off" and then
// reconnected.
TEST_F(UpdateInstallTest, ARefusedStartReconnectsAndRemovesTheInstaller) {
  backend_->set("/files/setup.exe", Reply::text(installer_));
  answer(good_answer());
  refuse_ = true;
  // Connected (by the status); the reconnect then fails on the missing subscription.
  *app_->account.try_write() = Account{"", backend_->https_url("/s/missing"), "", "link"};
  {
    auto c = app_->conn.try_write();
    c->status = ConnState::on;
    c->mode = Mode::proxy;
  }
  auto r = install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kUpdateRefused);
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_FALSE(fs::exists(launched_[0]));
  EXPECT_TRUE(temp_root_empty());
  EXPECT_EQ(exits_, 0);
  const auto statuses = shell_->statuses();
  const auto off = std::find(statuses.begin(), statuses.end(), "off");
  ASSERT_NE(off, statuses.end());
  EXPECT_NE(std::find(off, statuses.end(), "connecting"), statuses.end()) << "reconnected after the refusal";

  // Not connected: no reconnect; the command can be repeated.
  const auto before = shell_->statuses().size();
  r = install();
  EXPECT_EQ(r.error(), kUpdateRefused);
  const auto after = shell_->statuses();
  // Only statuses after `before` are counted, so the first run's reconnect is not included.
  EXPECT_EQ(std::count(after.begin() + static_cast<std::ptrdiff_t>(before), after.end(), "connecting"), 0);
}

TEST_F(UpdateInstallTest, FailuresNameTheLastCandidateAndLeaveNothing) {
  backend_->set("/good", Reply::text(installer_));
  backend_->set("/corrupt", Reply::text(installer_ + "x"));
  Reply stalling = Reply::text(installer_);
  stalling.stall_after_bytes = 1000;
  backend_->set("/stall", stalling);
  const std::string sha = sha256_hex(installer_);
  const std::string origin = backend_->origin();
  struct Case {
    json answer;
    std::string error;
  };
  // Rows: a plain-http url gives no candidate, and so does a digest that is not a 64-character
  // string; both end as kUpdateIncomplete. When every candidate fails, the error of the last one
  // tried is returned. So /missing then /corrupt gives kUpdateCorrupt, and /corrupt then /missing
  // gives the 404 text. Port 1 cannot be reached, and a stall ends as kUpdateInterrupted.
  const Case cases[] = {
      {{{"sha256", sha}, {"url", backend_->http_url("/good")}}, std::string(kUpdateIncomplete)},
      {{{"sha256", sha.substr(1)}, {"url", "/good"}}, std::string(kUpdateIncomplete)},
      {{{"sha256", sha + "0"}, {"url", "/good"}}, std::string(kUpdateIncomplete)},
      {{{"sha256", 5}, {"url", "/good"}}, std::string(kUpdateIncomplete)},
      {{{"sha256", sha}, {"url", "/missing"}, {"urls", {"/corrupt"}}}, std::string(kUpdateCorrupt)},
      {{{"sha256", sha}, {"url", "/corrupt"}, {"urls", {"/missing"}}}, "Сервер обновлений ответил 404"},
      {{{"sha256", sha}, {"url", "https://127.0.0.1:1/x"}}, std::string(kUpdateNoConnection)},
      {{{"sha256", sha}, {"url", "/stall"}}, std::string(kUpdateInterrupted)},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    // A download that stalls after its head is cut short once its request is in (a time-out could
    // come before the head on a busy machine).
    std::thread cut;
    if (c.answer["url"] == "/stall") {
      cut = std::thread([this] {
        // Stalls are released only once the request has arrived, which cuts the download short
        // mid-body.
        if (backend_->wait_for_requests("/stall", 1)) backend_->release_stalls();
      });
    }
    auto r = install();
    // Joined before the next case, so the helper thread does not outlive the case.
    if (cut.joinable()) cut.join();
    ASSERT_FALSE(r.ok()) << c.answer.dump();
    EXPECT_EQ(r.error(), c.error) << c.answer.dump();
  }
  EXPECT_TRUE(backend_->requests_to("/good").empty()) << "plain HTTP is never tried";

  // A failing version answer returns its "error" text before any download is tried.
  backend_->set(kVersion, Reply::json({{"error", "Нет релиза"}}, 404));
  EXPECT_EQ(install().error(), "Нет релиза");

  EXPECT_TRUE(launched_.empty());
  EXPECT_EQ(exits_, 0);
  EXPECT_TRUE(temp_root_empty());
  EXPECT_TRUE(shell_->statuses().empty()) << "nothing before the disconnect touches the connection";
}

// A 302 from https to http is not followed, so the only candidate fails with kUpdateNoConnection.
// Once "/moved" is added, its 301 to https succeeds.
TEST_F(UpdateInstallTest, RedirectsAreFollowedButNeverFromHttpsToPlainHttp) {
  backend_->set("/files/setup.exe", Reply::text(installer_));
  backend_->set("/downgrade",
                Reply::text("", 302).header("Location", backend_->http_url("/files/setup.exe")));
  backend_->set("/moved", Reply::text("", 301).header("Location", backend_->https_url("/files/setup.exe")));
  json with_downgrade = good_answer("/downgrade");
  answer(with_downgrade);
  auto refused = install();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kUpdateNoConnection);

  with_downgrade["urls"] = {"/moved"};
  answer(with_downgrade);
  auto r = install();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(launched_.size(), 1u);
  EXPECT_EQ(on_disk_, installer_);
  for (const auto& req : backend_->requests_to("/files/setup.exe"))
    EXPECT_TRUE(req.https) << "the installer never travels over plain HTTP";
  // One request reached the file, through the 301; the refused downgrade never fetched it.
  EXPECT_EQ(backend_->requests_to("/files/setup.exe").size(), 1u);
}

// The saved file is read back and checked once more before it starts: a file changed on disk after
// the write is removed, never started.
TEST_F(UpdateInstallTest, AnInstallerChangedOnDiskAfterItsWriteIsNotStarted) {
  backend_->set("/files/setup.exe", Reply::text(installer_));
  answer(good_answer());
  // The flag is set only around this install, so the replaced fsync changes only this run's saved
  // installer.
  tamper_with_saved_installer = true;
  auto r = install();
  tamper_with_saved_installer = false;
  ASSERT_FALSE(r.ok());
  // The read-back no longer matches the digest, so the install ends as kUpdateCorrupt.
  EXPECT_EQ(r.error(), kUpdateCorrupt);
  EXPECT_TRUE(launched_.empty());
  EXPECT_EQ(exits_, 0);
  EXPECT_TRUE(temp_root_empty()) << "the changed file is removed";
  EXPECT_TRUE(shell_->statuses().empty()) << "the connection is left as it was";
}

// A max_bytes of 1000 against a 300003-byte body stops the attempt. This holds both with a
// declared length and with chunked transfer.
TEST_F(UpdateInstallTest, OversizedInstallersEndTheirAttemptNotTheProgram) {
  backend_->set("/big", Reply::text(installer_));
  Reply chunked = Reply::text(installer_);
  chunked.chunked_pieces = 4096;
  backend_->set("/big-chunked", chunked);
  InstallOptions o = options();
  o.max_bytes = 1000;
  for (const char* url : {"/big", "/big-chunked"}) {
    answer(good_answer(url));
    auto r = install(o);
    EXPECT_EQ(r.error(), kUpdateInterrupted) << url;
  }
  // A failure status counts before the size of its body.
  backend_->set("/gone-big", Reply::text(installer_, 404));
  answer(good_answer("/gone-big"));
  EXPECT_EQ(install(o).error(), "Сервер обновлений ответил 404");
  EXPECT_TRUE(launched_.empty());
}

TEST_F(UpdateInstallTest, ARuntimeStoppedDuringTheDownloadEndsItCleanly) {
  // A long body in small pieces: the download still runs when the runtime stops (at quit).
  Reply slow = Reply::text(std::string(64u << 20, 'i'));
  slow.chunked_pieces = 1024;
  backend_->set("/files/setup.exe", slow);
  answer(good_answer());
  {
    Runtime rt(2, 1);
    rt.start();
    rt.spawn(install_update(app_, client_->install_flag(), env_, options()));
    while (progress().empty()) std::this_thread::sleep_for(1ms);
    rt.stop();
    // Stop, then join: the install is cut off mid-download and must never launch the file.
    rt.join();
  }
  EXPECT_TRUE(launched_.empty());
}

// A chunked reply has no length, so the first event carries total 0 and the only other event is
// the closing "installing" one.
TEST_F(UpdateInstallTest, WithoutADeclaredLengthOneProgressEventAtTheFirstPiece) {
  Reply chunked = Reply::text(installer_);
  chunked.chunked_pieces = 4096;
  backend_->set("/files/setup.exe", chunked);
  answer(good_answer());
  auto r = install();
  ASSERT_TRUE(r.ok()) << r.error();
  const auto events = progress();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["total"], 0);
  EXPECT_GT(events[0]["done"], 0);
  EXPECT_EQ(events[1]["installing"], true);
}

// With the flag already taken, install returns null at once and sends no request. After end(), an
// install runs again, and an empty answer gives kUpdateIncomplete.
TEST_F(UpdateInstallTest, ASecondRequestWhileOneRunsAnswersAtOnce) {
  ASSERT_TRUE(client_->install_flag().try_begin());
  auto r = install();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(backend_->requests().empty());
  client_->install_flag().end();
  answer(json::object());
  EXPECT_EQ(install().error(), kUpdateIncomplete);
}

}  // namespace
}  // namespace rvpn

// The installer is saved with write, fsync, fchmod, close and then read back; this program's own
// fsync takes the place of the C library's, so a test can change the file in that window.
extern "C" int fsync(int fd) {
  // Only while the flag is set: the path behind the descriptor is read from /proc/self/fd, and
  // files whose path holds the installer name prefix get their first byte overwritten.
  if (rvpn::tamper_with_saved_installer) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).find("/RorevORU-setup-") !=
                     std::string_view::npos) {
      const char changed = 'X';
      // pwrite changes byte 0 without moving the file offset the installer code relies on.
      if (::pwrite(fd, &changed, 1, 0) != 1) return -1;
    }
  }
  // Calls the kernel directly, since the library name fsync now resolves to this function.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace rvpn {
namespace {

// The script writes its arguments and session id to a temporary file and renames it. The session
// id is field 6 of /proc/$$/stat. The rename means the marker appears only when complete.
TEST(StartInstaller, StartsTheFileDetachedWithItsArgumentsOrFails) {
  testing::BackendTempDir dir;
  const fs::path script = dir.path() / "setup.sh";
  const fs::path marker = dir.path() / "ran";
  dir.write("setup.sh", "#!/bin/sh\necho \"$@\" > \"" + marker.string() +
                            ".tmp\"\ncut -d\" \" -f6 /proc/$$/stat >> \"" + marker.string() +
                            ".tmp\"\nmv \"" + marker.string() + ".tmp\" \"" + marker.string() + "\"\n");
  // Owner read and execute only; the start needs the execute bit.
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_TRUE(start_installer(script, {"/P", "/UPDATE", "/R"}).ok());
  ASSERT_TRUE(rvpn::testing::eventually([&] { return fs::exists(marker); }));
  std::istringstream ran(dir.read("ran"));
  std::string args, sid;
  std::getline(ran, args);
  std::getline(ran, sid);
  EXPECT_EQ(args, "/P /UPDATE /R");
  // A different session id from the test process shows the installer was started in its own
  // session.
  EXPECT_NE(std::stol(sid), static_cast<long>(getsid(0))) << "the installer runs in a session of its own";

  dir.write("plain.txt", "not a program");
  // A file that is not a program, and a path that does not exist, both fail to start.
  EXPECT_FALSE(start_installer(dir.path() / "plain.txt", {}).ok());
  EXPECT_FALSE(start_installer(dir.path() / "missing", {}).ok());
}

}  // namespace
}  // namespace rvpn
