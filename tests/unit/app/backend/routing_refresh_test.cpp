/*
 * Tests refresh_routing, which fetches routing rules from the back end and downloads the rule sets
 * they name into data/rules. It also copies shipped sets from exe/rules into any gaps. It renews
 * the data/rules/.checked marker only when a pass completes, and that marker's modification time
 * limits later passes to one per twenty hours unless force is set. Each test seeds the fake back
 * end and the directories, runs one or more refreshes, and checks app state, files, the marker and
 * the requests seen.
 */
#include "backend/routing_refresh.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "../backend_fixture.h"
#include "fake_backend.h"
#include "rule_sets.h"
#include "state_files.h"

namespace rvpn {
namespace {

using testing::BackendTest;
using testing::Reply;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRouting = "/app/api/desktop/routing";
// The 17-byte set in serve_sets is saved, while a 16-byte one is refused later, so this 40-byte
// body passes with room to spare.
const std::string kSetBody(40, 's');  // long enough to be a rule set

class RefreshRoutingTest : public BackendTest {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  fs::path rules() const { return data() / "rules"; }
  // Creates an empty marker and sets both its access and modification times to now_ minus age; a
  // negative age puts the marker in the future.
  void set_marker_age(std::chrono::system_clock::duration age) {
    fs::create_directories(rules());
    std::ofstream(rules() / ".checked").close();
    const auto when = now_ - age;
    // utimensat takes seconds and nanoseconds separately, so the nanosecond count is split by
    // 10^9.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (rules() / ".checked").c_str(), times, 0), 0);
  }
  // Rules naming rule sets on the fake: relative ("/rs/..."), absolute, and invalid tags.
  nlohmann::json rules_answer() const {
    // There are two valid tags: geoip-ru, with a path resolved against the back end, and site_1,
    // with a full plain-HTTP address. The other four must never be fetched: one has a slash, one a
    // dot, one is empty and one has 65 characters.
    return {{"version", 9},
            {"direct_domain_suffix", {"ru"}},
            {"direct_rule_sets",
             {{{"tag", "geoip-ru"}, {"url", "/rs/geoip-ru.srs"}},
              {{"tag", "site_1"}, {"url", backend_->http_url("/rs/site.srs")}},
              {{"tag", "bad/tag"}, {"url", "/rs/never"}},
              {{"tag", "a.b"}, {"url", "/rs/never"}},
              {{"tag", ""}, {"url", "/rs/never"}},
              {{"tag", std::string(65, 'x')}, {"url", "/rs/never"}}}}};
  }
  void serve_sets() {
    backend_->set("/rs/geoip-ru.srs", Reply::text(kSetBody));
    backend_->set("/rs/site.srs", Reply::text(std::string(17, 'b')));
  }
};

TEST_F(RefreshRoutingTest, FetchesRulesDownloadsSetsAndRenewsTheMarker) {
  backend_->set(kRouting, Reply::json(rules_answer()));
  serve_sets();
  auto app = make_app();
  // No marker exists yet, so the unforced pass runs.
  run(refresh_routing(*app, false, env_));

  RoutingRules want = RoutingRules::default_value();
  want.version = 9;
  want.direct_domain_suffix = {"ru"};
  // The stored rules keep every listed set, invalid tags included; only their downloads are
  // skipped.
  want.direct_rule_sets = RuleSetRef::list_from_json_value(rules_answer()["direct_rule_sets"]).value();
  EXPECT_EQ(*app->routing.try_read(), want);
  EXPECT_EQ(dir_.read("data/routing.json"), compact_text(want));
  // Each set is saved under its tag with .srs added.
  EXPECT_EQ(dir_.read("data/rules/geoip-ru.srs"), kSetBody);
  EXPECT_EQ(dir_.read("data/rules/site_1.srs"), std::string(17, 'b'));
  EXPECT_TRUE(backend_->requests_to("/rs/never").empty()) << "invalid tags are never fetched";
  EXPECT_TRUE(dir_.exists("data/rules/.checked")) << "invalid tags do not spoil the pass";
  const auto routing_req = backend_->requests_to(kRouting);
  ASSERT_EQ(routing_req.size(), 1u);
  // The rules request names the platform and carries no token, while rule-set downloads carry
  // neither header.
  EXPECT_EQ(routing_req[0].header("x-app-platform"), "linux");
  EXPECT_EQ(routing_req[0].header("x-app-token"), std::nullopt);
  EXPECT_EQ(backend_->requests_to("/rs/geoip-ru.srs").at(0).header("x-app-platform"), std::nullopt);
  EXPECT_EQ(state_events(), 0u) << "the routing refresh broadcasts nothing";
}

TEST_F(RefreshRoutingTest, TheTwentyHourGate) {
  backend_->set(kRouting, Reply::json(rules_answer()));
  serve_sets();
  const std::pair<std::chrono::system_clock::duration, bool> cases[] = {
      {19h + 59min, false}, {20h, true}, {-1h, false}, {100h, true}};
  for (const auto& [age, runs] : cases) {
    backend_->reset();
    backend_->set(kRouting, Reply::json(rules_answer()));
    serve_sets();
    set_marker_age(age);
    auto app = make_app();
    run(refresh_routing(*app, false, env_));
    EXPECT_EQ(backend_->requests_to(kRouting).size(), runs ? 1u : 0u) << age.count();
  }
  // Force skips a fresh gate; a missing marker never stops the refresh.
  backend_->reset();
  set_marker_age(1h);
  auto app = make_app();
  // Force runs despite a one-hour-old marker, on the same app that the unforced runs below use.
  run(refresh_routing(*app, true, env_));
  EXPECT_EQ(backend_->requests_to(kRouting).size(), 1u);
  fs::remove(rules() / ".checked");
  run(refresh_routing(*app, false, env_));
  EXPECT_EQ(backend_->requests_to(kRouting).size(), 2u);
  // Something other than a file in the marker's place is no marker, however new.
  fs::remove(rules() / ".checked");
  // A directory at the marker path does not count as a marker.
  fs::create_directories(rules() / ".checked");
  run(refresh_routing(*app, false, env_));
  EXPECT_EQ(backend_->requests_to(kRouting).size(), 3u);
}

TEST_F(RefreshRoutingTest, AnswersThatAreNoRulesChangeNothing) {
  // Each answer is refused whole. The cases are: not an object or array, a version that is
  // negative, fractional or a string, a rule set without url, a null field, a non-string CIDR, and
  // an array of seven positions.
  const std::vector<nlohmann::json> refused = {
      nullptr,
      5,
      "text",
      {{"version", -1}},
      {{"version", 5.5}},
      {{"version", "5"}},
      {{"direct_rule_sets", {{{"tag", "x"}}}}},
      {{"dns_direct", nullptr}},
      {{"direct_ip_cidr", {1}}},
      nlohmann::json::array({1, {}, {}, {}, "a", "b", "extra"}),
  };
  for (const auto& answer : refused) {
    backend_->reset();
    backend_->set(kRouting, Reply::json(answer));
    // Wiping the directories first means a written routing.json would show the answer was
    // accepted.
    wipe_dirs();
    auto app = make_app();
    RoutingRules before = RoutingRules::default_value();
    before.version = 3;
    *app->routing.try_write() = before;
    // Forced, so the gate cannot hide a refusal.
    run(refresh_routing(*app, true, env_));
    EXPECT_EQ(*app->routing.try_read(), before) << answer.dump();
    EXPECT_FALSE(dir_.exists("data/routing.json")) << answer.dump();
  }
}

TEST_F(RefreshRoutingTest, AcceptedShapesTakeDefaultsForWhatIsMissing) {
  // An empty object gives all defaults, unknown keys are ignored, and a one-element array supplies
  // the version by position.
  const std::pair<nlohmann::json, std::uint64_t> cases[] = {
      {nlohmann::json::object(), RoutingRules::default_value().version},
      {{{"version", 5}, {"unknown", {1, 2}}}, 5},
      {nlohmann::json::array({7}), 7},
  };
  for (const auto& [answer, version] : cases) {
    backend_->reset();
    backend_->set(kRouting, Reply::json(answer));
    auto app = make_app();
    // Missing fields are reset to defaults rather than kept, so this change must disappear.
    app->routing.try_write()->direct_domain_suffix = {"changed"};
    run(refresh_routing(*app, true, env_));
    RoutingRules want = RoutingRules::default_value();
    want.version = version;
    EXPECT_EQ(*app->routing.try_read(), want) << answer.dump();
    EXPECT_EQ(dir_.read("data/routing.json"), compact_text(want));
  }
}

TEST_F(RefreshRoutingTest, IncompletePassesKeepTheMarkerOld) {
  struct Case {
    Reply set_reply;
    bool saved;
  };
  Reply stalled = Reply::text(kSetBody);
  stalled.stall_after_bytes = 5;
  // These are the ways the geoip-ru download can fail: a body too short, a 500, a 404, and a body
  // cut after five bytes.
  const Case cases[] = {
      {Reply::text(std::string(16, 'x')), false},
      {Reply::text(kSetBody, 500), false},
      {Reply::text("", 404), false},
      {stalled, false},
  };
  for (const auto& c : cases) {
    backend_->reset();
    backend_->set(kRouting, Reply::json(rules_answer()));
    serve_sets();
    backend_->set("/rs/geoip-ru.srs", c.set_reply);
    set_marker_age(30h);
    // Removing the file leaves no earlier copy, so any file found afterwards came from this pass.
    fs::remove(rules() / "geoip-ru.srs");
    auto app = make_app();
    // A download that stalls after its head is cut short once its request is in.
    std::thread cut([this] {
      if (backend_->wait_for_requests("/rs/geoip-ru.srs", 1)) backend_->release_stalls();
    });
    run(refresh_routing(*app, false, env_));
    // The helper thread is joined after the run, so it cannot outlive the case.
    cut.join();
    EXPECT_FALSE(dir_.exists("data/rules/geoip-ru.srs"));
    EXPECT_TRUE(dir_.exists("data/rules/site_1.srs")) << "one failure does not stop the others";
    EXPECT_LE(rules_checked_at(data()).value(), now_ - 30h + 1s) << "the marker keeps its old time";
  }
}

// Rule sets of several MiB are saved; a successful answer over the cap is not, but it would only come
// again, so it does not keep the pass incomplete and is not fetched again within the gate.
TEST_F(RefreshRoutingTest, RuleSetsUpToTheCapAreSavedAndOneOverItDoesNotHoldTheGateOpen) {
  // Nine MiB sits under kMaxRuleSetDownloadBytes and must reach the disk intact.
  const std::string nine_mib(9u << 20, 'n');
  constexpr std::size_t kSmallCap = 1000;  // stands in for the real cap: the same path, small bodies
  const std::string over_cap(kSmallCap + 1, 'o');
  Reply over_cap_chunked = Reply::text(over_cap);
  // Sent in 100 chunks, so no declared length gives the size in advance.
  over_cap_chunked.chunked_pieces = 100;
  struct Case {
    const char* name;
    Reply reply;
    std::size_t cap;
    const std::string* saved;  // null: the earlier file stays
    bool complete;
  };
  // Only the failure-status row leaves the pass incomplete. The over-cap successes keep the
  // earlier file but still let the marker be written.
  const Case cases[] = {
      {"nine MiB", Reply::text(nine_mib), kMaxRuleSetDownloadBytes, &nine_mib, true},
      {"declared over the cap", Reply::text(over_cap), kSmallCap, nullptr, true},
      {"chunked over the cap", over_cap_chunked, kSmallCap, nullptr, true},
      {"failure status over the cap", Reply::text(over_cap, 404), kSmallCap, nullptr, false},
  };
  for (const auto& c : cases) {
    backend_->reset();
    wipe_dirs();
    backend_->set(kRouting, Reply::json(rules_answer()));
    serve_sets();
    // The plain-HTTP one of the two rule sets: the big body needs no encryption.
    backend_->set("/rs/site.srs", c.reply);
    // An earlier file that an over-cap answer must not overwrite.
    dir_.write("data/rules/site_1.srs", "earlier rule set");
    // now_ is reset because an earlier case moved it past the gate.
    now_ = testing::backend_test_now();
    auto app = make_app();
    run(refresh_routing(*app, false, env_, c.cap));
    // Read with a 16 MiB bound, above the nine MiB body.
    const auto on_disk = read_file_bounded(rules() / "site_1.srs", 16u << 20);
    const std::string want = c.saved ? *c.saved : "earlier rule set";
    EXPECT_TRUE(on_disk && *on_disk == want) << c.name;
    const auto checked = rules_checked_at(data());
    EXPECT_EQ(checked.has_value(), c.complete) << c.name;
    if (!checked) continue;
    // One hour after the marker is inside the twenty-hour gate, so the second run must not fetch
    // the set again.
    now_ = *checked + 1h;
    run(refresh_routing(*app, false, env_, c.cap));
    EXPECT_EQ(backend_->requests_to("/rs/site.srs").size(), 1u)
        << c.name << ": fetched again within the gate";
  }
}

TEST_F(RefreshRoutingTest, BackEndDownStillDownloadsTheHeldRuleSets) {
  // The back end is down, so the rules held in memory drive the downloads.
  backend_->set(kRouting, Reply::text("", 503));
  serve_sets();
  auto app = make_app();
  app->routing.try_write()->direct_rule_sets = {{"geoip-ru", "/rs/geoip-ru.srs"}};
  run(refresh_routing(*app, false, env_));
  EXPECT_EQ(dir_.read("data/rules/geoip-ru.srs"), kSetBody);
  // Downloading every held set completes the pass even without fresh rules, so the marker is
  // written. routing.json is not written, because no rules arrived.
  EXPECT_TRUE(dir_.exists("data/rules/.checked"));
  EXPECT_FALSE(dir_.exists("data/routing.json"));
}

TEST_F(RefreshRoutingTest, OnlyHttpAndHttpsAddressesAreFetched) {
  backend_->set(kRouting, Reply::text("", 503));
  dir_.write("local.txt", std::string(64, 'l'));
  auto app = make_app();
  // A file address and an empty address are both skipped.
  app->routing.try_write()->direct_rule_sets = {{"local", "file://" + (dir_.path() / "local.txt").string()},
                                                {"empty", ""}};
  run(refresh_routing(*app, false, env_));
  EXPECT_FALSE(dir_.exists("data/rules/local.srs"));
  EXPECT_FALSE(dir_.exists("data/rules/empty.srs"));
  // With those sets not fetched, the marker is not written either.
  EXPECT_FALSE(dir_.exists("data/rules/.checked"));
}

TEST_F(RefreshRoutingTest, ShippedRuleSetsFillOnlyTheGaps) {
  // geoip-ru has no downloaded copy. other.bin already has one, and that copy must win.
  dir_.write("exe/rules/geoip-ru.srs", "shipped geoip");
  dir_.write("exe/rules/other.bin", "shipped other");
  dir_.write("data/rules/other.bin", "downloaded other");
  set_marker_age(1h);  // fresh: no request at all, the copy still runs
  auto app = make_app();
  run(refresh_routing(*app, false, env_));
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_EQ(dir_.read("data/rules/geoip-ru.srs"), "shipped geoip");
  EXPECT_EQ(dir_.read("data/rules/other.bin"), "downloaded other");

  // No network at all on a first start: copies arrive, no marker is written.
  wipe_dirs();
  dir_.write("exe/rules/geoip-ru.srs", "shipped geoip");
  // The origin points at loopback port 1, so the rules request cannot succeed.
  env_.origin = "https://127.0.0.1:1";
  auto offline = make_app(2s);
  offline->routing.try_write()->direct_rule_sets = {{"geoip-ru", "/rs/geoip-ru.srs"}};
  run(refresh_routing(*offline, false, env_));
  EXPECT_EQ(dir_.read("data/rules/geoip-ru.srs"), "shipped geoip");
  // The copy alone does not count as a completed pass, so no marker is written.
  EXPECT_FALSE(dir_.exists("data/rules/.checked"));
}

// A copy cut short (here by the file size limit, as a full disk would) leaves nothing that would
// pass for the shipped rule set from then on.
TEST_F(RefreshRoutingTest, AShippedCopyCutShortLeavesNothing) {
  // 256 KiB, four times the 64 KiB file size limit set below.
  dir_.write("exe/rules/big.srs", std::string(256 << 10, 'r'));
  set_marker_age(1h);
  auto app = make_app();
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
  rlimit small = before;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  run(refresh_routing(*app, false, env_));
  // Restored directly after the run, so the checks and later tests are not held to 64 KiB.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(dir_.exists("data/rules/big.srs"));

  // The marker is still one hour old, so this pass again makes no request and only copies.
  run(refresh_routing(*app, false, env_));
  EXPECT_EQ(dir_.read("data/rules/big.srs").size(), 256u << 10) << "the next pass copies it whole";
}

}  // namespace
}  // namespace rvpn
