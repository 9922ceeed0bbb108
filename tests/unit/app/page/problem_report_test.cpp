/*
 * Tests core_log_tail and last_code_points on multi-byte UTF-8 files, then tests send_report
 * against the fixture's fake back end. The ProblemReport fixture gives the report path a canned
 * success reply and builds an App whose HTTP client trusts the back end's CA file. Tests can set
 * the App's connection state before sending. Each report test then inspects the single recorded
 * POST: its token header, its JSON body, and where core_log came from, either the local file or
 * the service's log command in TUN mode.
 */
#include "page/problem_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "../backend_fixture.h"
#include "../scripted_service.h"
#include "fake_backend.h"
#include "os_info.h"
#include "service_protocol.h"
#include "state_files.h"

namespace rvpn::testing {
namespace {

using nlohmann::json;

// Alternates two Cyrillic letters of two bytes each, so the result has `letters` characters in
// twice as many bytes.
std::string cyrillic(std::size_t letters) {
  std::string out;
  for (std::size_t i = 0; i < letters; ++i) out += (i % 2) ? "б" : "ж";
  return out;
}

// recent holds 5000 + 14999 + 1 = 20000 characters in 35000 bytes, and the tail keeps the last
// 20000 characters. So the tail is exactly recent and nothing of old; a cut by bytes would have
// taken part of it instead.
TEST(ReportLog, TailCountsCharactersNotBytes) {
  BackendTempDir dir;
  const std::string old = cyrillic(10000) + "\n";
  const std::string recent = std::string(5000, 'x') + cyrillic(14999) + "\n";
  dir.write("core.log", old + recent);
  const std::string tail = core_log_tail(dir.path() / "core.log");
  EXPECT_EQ(tail, recent);

  dir.write("short.log", "строка 1\nстрока 2\n");
  EXPECT_EQ(core_log_tail(dir.path() / "short.log"), "строка 1\nстрока 2\n");
  // A file that does not exist gives an empty string, not an error.
  EXPECT_EQ(core_log_tail(dir.path() / "missing.log"), "");
  // One bad byte anywhere makes the file unreadable as text, also far before the tail.
  dir.write("bad.log", "\xff" + std::string(200000, 'a'));
  EXPECT_EQ(core_log_tail(dir.path() / "bad.log"), "");
  // Ends with the lead byte of a two-byte sequence that never completes, so this file is rejected
  // too.
  dir.write("cut.log", "ok \xd0");
  EXPECT_EQ(core_log_tail(dir.path() / "cut.log"), "");
  // Counts code points, so taking one from two letters returns the last letter's two bytes.
  EXPECT_EQ(last_code_points("аб", 1), "б");
}

// Entries of 1, 2, 3 and 4 bytes repeat in turn; the expected tail starts at index 80000, and
// 80000 % 4 = 0, so it begins with "a".
TEST(ReportLog, LongFileKeepsExactlyTheLastCharacters) {
  BackendTempDir dir;
  // Characters of every UTF-8 length, so that piece borders fall inside characters.
  std::string log;
  const char* chars[] = {"a", "ж", "€", "😀"};
  for (int i = 0; i < 100000; ++i) log += chars[i % 4];
  dir.write("core.log", log);
  const std::string tail = core_log_tail(dir.path() / "core.log");
  std::string want;
  for (int i = 100000 - 20000; i < 100000; ++i) want += chars[i % 4];
  EXPECT_EQ(tail, want);
}

class ProblemReport : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // Every report POST gets ok with id 7, unless a test queues other replies first.
    backend_->set("/app/api/desktop/report", Reply::json({{"ok", true}, {"id", 7}}));
    socket_ = (dir_.path() / "service.sock").string();
  }

  // Data and exe folders are separate subdirectories of the fixture's temporary directory.
  std::shared_ptr<App> make_report_app() {
    AppInit init;
    init.handle = shell_;
    init.data_dir = dir_.path() / "data";
    init.exe_dir = dir_.path() / "exe";
    init.engine.service.socket_path = socket_;
    init.engine.service.server_uid = geteuid();
    // No core starts here: any free ports, so these tests run beside those that take the preferred ones.
    init.preferred_proxy_port = 0;
    init.preferred_api_port = 0;
    const std::string ca = backend_->ca_file();
    init.make_http = [ca] {
      HttpClientOptions o;
      o.ca_file = ca;
      // As in the back-end fixture: the handshake is bounded by the request's own limit.
      o.connect_timeout = o.timeout;
      return HttpClient::create(o);
    };
    auto app = App::create(std::move(init));
    // EXPECT rather than ASSERT because ASSERT cannot return a value; a failed create gives
    // nullptr.
    EXPECT_TRUE(app.ok());
    return app.ok() ? app.value() : nullptr;
  }

  // The write lock is held only until the coroutine ends.
  void set_conn(App& app, ConnState state, std::optional<Mode> mode) {
    run([&app, state, mode]() -> boost::asio::awaitable<void> {
      auto conn = co_await app.conn.write();
      conn->status = state;
      conn->mode = mode;
    }());
  }

  Result<json> report(App& app, json diag) {
    return run(send_report(app, std::move(diag), backend_->origin()));
  }

  // Returns a JSON string rather than throwing when the count is not one, so the comparison fails
  // with the count in its message.
  json sent_body() {
    auto sent = backend_->requests_to("/app/api/desktop/report");
    if (sent.size() != 1) return json("requests: " + std::to_string(sent.size()));
    return json::parse(sent[0].body);
  }

  std::string socket_;
};

// The token goes in the x-app-token header, and sub_url stays empty even though the account holds
// a link. The app filter is sent as a mode and a count of 2, without the program names. ru_direct
// was not set, and the conn block holds defaults with mode null.
TEST_F(ProblemReport, TokenUserSendsTheBodyWithTokenAndNoLink) {
  Settings s;
  s.mode = Mode::proxy;
  s.server = "nl-1";
  s.kill_switch = true;
  s.app_filter.mode = FilterMode::only;
  s.app_filter.apps = {"secret-program.exe", "other.exe"};
  save_settings(dir_.path() / "data", s);
  save_account(dir_.path() / "data", Account{"tok-123", "https://sub.example.org/s/abc", "Ann", "telegram"});
  dir_.write("data/core.log", "started\n");
  auto app = make_report_app();
  const json diag = {{"hint", "Всё в порядке."}, {"steps", json::array({{{"id", "internet"}}})}};

  auto answer = report(*app, diag);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, (json{{"ok", true}, {"id", 7}}));
  auto sent = backend_->requests_to("/app/api/desktop/report");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("x-app-token"), "tok-123");
  const json body = json::parse(sent[0].body);
  const json want = {
      {"conn",
       {{"status", "off"},
        {"since", 0},
        {"error", ""},
        {"detail", ""},
        {"mode", nullptr},
        {"now", ""},
        {"down_speed", 0},
        {"up_speed", 0}}},
      {"core_log", "started\n"},
      {"diag", diag},
      {"os", os_product_name()},
      {"settings",
       {{"app_filter", "only"},
        {"apps", 2},
        {"kill_switch", true},
        {"mode", "proxy"},
        {"ru_direct", true},
        {"server", "nl-1"}}},
      {"sub_url", ""},
      {"version", "0.1.1-alpha"},
  };
  EXPECT_EQ(body, want) << body.dump(1);
  // Checked on the raw body as well, so a program name cannot appear in any field.
  EXPECT_EQ(sent[0].body.find("secret-program"), std::string::npos);
}

// An empty token means no header and the link in sub_url. With no core.log, core_log is empty, and
// a null diag is sent as null.
TEST_F(ProblemReport, LinkUserSendsTheLinkWithoutTokenHeaderEvenWithoutALog) {
  Settings s;
  s.mode = Mode::proxy;
  save_settings(dir_.path() / "data", s);
  save_account(dir_.path() / "data", Account{"", "https://sub.example.org/s/abc", "", "link"});
  auto app = make_report_app();
  ASSERT_TRUE(report(*app, nullptr).ok());
  auto sent = backend_->requests_to("/app/api/desktop/report");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].header("x-app-token").has_value());
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body["sub_url"], "https://sub.example.org/s/abc");
  EXPECT_EQ(body["core_log"], "");
  EXPECT_TRUE(body["diag"].is_null());
}

TEST_F(ProblemReport, TunModeTakesTheLogFromTheService) {
  // Settings say proxy, but the connection was made in TUN mode: the connection decides.
  Settings s;
  s.mode = Mode::proxy;
  save_settings(dir_.path() / "data", s);
  dir_.write("data/core.log", "local log that must not be sent\n");
  Response reply;
  reply.ok = true;
  reply.log = "service log line\n";
  // Answers each request with one encoded response line; serve(1) handles a single request.
  ScriptedService service(socket_, [&](const std::string&) { return encode_response(reply) + "\n"; });
  service.serve(1);
  auto app = make_report_app();
  set_conn(*app, ConnState::on, Mode::tun);
  ASSERT_TRUE(report(*app, json::object()).ok());
  EXPECT_EQ(sent_body()["core_log"], "service log line\n");
  EXPECT_EQ(sent_body()["conn"]["mode"], "tun");
  ASSERT_EQ(service.requests().size(), 1u);
  // Exactly one "log" command reached the service.
  EXPECT_EQ(json::parse(service.requests()[0])["cmd"], "log");
}

TEST_F(ProblemReport, TunModeWithoutServiceStillSendsWithAnEmptyLog) {
  // Status off: no recorded mode, the settings' TUN mode chooses the service, which is not there.
  dir_.write("data/core.log", "local log\n");
  auto app = make_report_app();
  ASSERT_TRUE(report(*app, json::object()).ok());
  // The local core.log is not used as a fallback when the service cannot be reached.
  EXPECT_EQ(sent_body()["core_log"], "");
}

// Queued replies are used in order, one per call. A 401 gives "unauthorized" whatever its body
// says, a 429 passes the back end's own error text, and an empty 502 gives a sentence with the
// status line.
TEST_F(ProblemReport, BackEndErrorsReachThePageUnchanged) {
  auto app = make_report_app();
  backend_->queue("/app/api/desktop/report", Reply::json({{"error", "ignored"}}, 401));
  backend_->queue("/app/api/desktop/report", Reply::json({{"error", "Слишком часто"}}, 429));
  backend_->queue("/app/api/desktop/report", Reply::text("", 502));
  for (const char* want : {"unauthorized", "Слишком часто", "Сервер ответил 502 Bad Gateway."}) {
    auto answer = report(*app, json::object());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), want);
  }
}

}  // namespace
}  // namespace rvpn::testing
