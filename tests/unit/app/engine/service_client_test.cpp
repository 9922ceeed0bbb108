/*
 * Tests service_call against a ScriptedService listening on a Unix socket in a fresh temporary
 * directory. The cases cover the exact request bytes written, how replies are decoded, refusal of
 * a server owned by another uid, retries on a busy socket, and the time-out. The fixture builds
 * one ServiceEndpoint per test: the test's own effective uid as the expected server uid, a 1 ms
 * busy wait, and an on_busy hook that counts retries. call() drives service_call to completion on
 * a runtime that SetUp starts and TearDown stops and joins before the directory is removed.
 */
#include "engine/service_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "../scripted_service.h"
#include "async/runtime.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedService;

const std::string kNotRunning(kServiceNotRunningText);
const std::string kGoodReply = R"({"ok":true,"running":true,"error":"","restarts":2,"log":"tail"})"
                               "\n";

class ServiceCall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rvpn-svc-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX of the buffer in place, so the template must be a
    // writable string rather than a literal.
    dir_ = mkdtemp(tmpl.data());
    endpoint_.socket_path = dir_ / "service.sock";
    endpoint_.server_uid = geteuid();
    endpoint_.busy_wait = std::chrono::milliseconds(1);
    // Each busy retry bumps the counter first and then runs the test's own hook, so a hook can act
    // at an exact retry count.
    endpoint_.on_busy = [this] {
      busy_.fetch_add(1);
      if (on_busy_) on_busy_();
    };
    rt_.start();
  }
  void TearDown() override {
    rt_.stop();
    rt_.join();
    fs::remove_all(dir_);
  }
  Result<Response> call(const Request& r) { return rt_.block_on(service_call(endpoint_, r)); }
  std::string path() const { return endpoint_.socket_path.string(); }

  fs::path dir_;
  ServiceEndpoint endpoint_;
  std::atomic<int> busy_{0};
  std::function<void()> on_busy_;
  Runtime rt_{2, 1};
};

TEST_F(ServiceCall, WritesExactRequestBytesAndReadsTheReply) {
  ScriptedService svc(path(), [](const std::string&) { return kGoodReply; });
  // Three connections are served, one for each call below.
  svc.serve(3);
  Request::Start start;
  start.config = "{\"a\":\"б\\\"\"}";
  start.rule_sets = {{"geoip-ru", "AAEC"}, {"x", ""}};
  start.keep_alive = true;
  auto r = call(Request{start});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Response{true, true, "", 2, "tail"}));
  ASSERT_TRUE(call(Request{Request::Stop{}}).ok());
  ASSERT_TRUE(call(Request{Request::Start{}}).ok());
  const auto seen = svc.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The config text travels as a JSON string inside the request, so its quotes and backslashes are
  // escaped a second time while the Cyrillic letter stays raw UTF-8; each rule set is written as a
  // two-element array.
  EXPECT_EQ(seen[0],
            "{\"cmd\":\"start\",\"config\":\"{\\\"a\\\":\\\"б\\\\\\\"\\\"}\",\"rule_sets\":[[\"geoip-ru\","
            "\"AAEC\"],"
            "[\"x\",\"\"]],\"keep_alive\":true}\n");
  EXPECT_EQ(seen[1], "{\"cmd\":\"stop\"}\n");
  // A default Start still writes every field: an empty config, an empty rule_sets array and
  // keep_alive false.
  EXPECT_EQ(seen[2], "{\"cmd\":\"start\",\"config\":\"\",\"rule_sets\":[],\"keep_alive\":false}\n");
}

TEST_F(ServiceCall, NobodyListeningFailsAtOnceWithoutRetry) {
  auto r = call(Request{Request::Status{}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNotRunning);
  // No busy retries are counted when no socket exists at all.
  EXPECT_EQ(busy_, 0);
}

TEST_F(ServiceCall, AServerOfAnotherUserIsTreatedAsNoServiceAndHearsNothing) {
  ScriptedService svc(path(), [](const std::string&) { return kGoodReply; });
  svc.serve(2);
  endpoint_.server_uid = geteuid() + 1;
  auto r = call(Request{Request::Start{"secret config", {}, false}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNotRunning);
  endpoint_.server_uid = geteuid();
  ASSERT_TRUE(call(Request{Request::Status{}}).ok());
  // The first of the two served connections records an empty request, because the client closed it
  // without writing once the uid did not match.
  EXPECT_EQ(svc.requests(), (std::vector<std::string>{"", "{\"cmd\":\"status\"}\n"}))
      << "the refused connection was closed before anything was written";
}

TEST_F(ServiceCall, ABusySocketIsRetriedTwentyTimesThenCountsAsAbsent) {
  // The third argument is the listen backlog; with 0 the single filler connection below leaves no
  // room for the client.
  ScriptedService svc(
      path(), [](const std::string&) { return kGoodReply; }, 0);
  const int filler = testing::connect_unix(path());  // a backlog of 0 holds exactly this one
  ASSERT_GE(filler, 0);
  auto r = call(Request{Request::Status{}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNotRunning);
  // After 20 busy retries the client gives up with the same text as when no service is running.
  EXPECT_EQ(busy_, 20);

  // Once the server takes the waiting connection, a retry gets through.
  busy_ = 0;
  // On the third retry the server drops the queued filler and serves one connection, which frees
  // the backlog so a later retry connects; more retries may already have been counted by then,
  // hence EXPECT_GE.
  on_busy_ = [&] {
    if (busy_ == 3) {
      svc.drop_one();
      svc.serve();
    }
  };
  auto later = call(Request{Request::Status{}});
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_GE(busy_, 3);
  ::close(filler);
}

TEST_F(ServiceCall, TransportAndDecodingFailuresSayService) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error_prefix;  // "" = success
  };
  // The cases show that unknown keys are ignored, that missing error, restarts and log take
  // defaults, and that a missing final newline is accepted, while a duplicate key, a missing
  // running, or a line longer than kMaxReplyLineBytes is an error.
  const Case cases[] = {
      {"closed without reply", "", "служба: "},
      {"not UTF-8", "{\"ok\":true,\"running\":false,\"error\":\"\xff\"}\n",
       "служба: stream did not contain valid UTF-8"},
      {"missing running", "{\"ok\":true}\n", "служба: "},
      {"ok twice", "{\"ok\":true,\"ok\":false,\"running\":false}\n", "служба: "},
      {"extra key, defaults, no final newline", "{\"ok\":false,\"running\":false,\"x\":1}", ""},
      {"longer than the reply bound",
       "{\"ok\":true,\"running\":false,\"log\":\"" + std::string(kMaxReplyLineBytes, 'a') + "\"}\n",
       "служба: reply line longer than"},
  };
  for (const auto& c : cases) {
    ScriptedService svc(path(), [&](const std::string&) { return c.reply; });
    svc.serve();
    auto r = call(Request{Request::Log{}});
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, (Response{false, false, "", 0, ""})) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.name << ": " << r.error();
      // Every error carries some detail after the bare prefix.
      EXPECT_GT(r.error().size(), std::string("служба: ").size()) << c.name;
    }
  }
}

TEST_F(ServiceCall, AWedgedServiceEndsInTheTimeOut) {
  std::atomic<bool> release{false};
  // The handler spins until released, so no reply ever comes and only the endpoint's time-out can
  // end the call.
  ScriptedService svc(path(), [&](const std::string&) {
    while (!release) std::this_thread::yield();
    return std::string();
  });
  svc.serve();
  endpoint_.timeout = std::chrono::milliseconds(200);
  auto r = call(Request{Request::Status{}});
  // Releasing after the call returns lets the scripted server's handler thread finish.
  release = true;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "служба: no reply within 200 ms");
}

}  // namespace
}  // namespace rvpn
