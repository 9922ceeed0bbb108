// Overlapping connects, disconnects, toggles and a quit during the watchdog's reconnect: whatever
// the order, the engine ends in one consistent state with at most the one core it holds running
// and the system proxy naming our port exactly when connected. Each interleaving is forced with a
// gate on the account refresh of the connect that runs first.
#include <signal.h>

#include "engine/traffic_monitor.h"
#include "engine_fixture.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

enum class Step { connect, disconnect, toggle, quit };

struct Interleaving {
  const char* name;
  bool from_watchdog;            // the held connect is the watchdog's reconnect of a lost core
  std::vector<Step> while_held;  // issued, in order, while the first connect is held
  ConnState end;
};

void PrintTo(const Interleaving& c, std::ostream* os) {
  *os << c.name;
}

class Interleave : public testing::EngineFixture, public ::testing::WithParamInterface<Interleaving> {};

// The quit or the user's disconnect gets the connection lock first. The status stays on until the
// core is stopped, so the watchdog's reconnect and a settings change's reconnect both queue behind
// it; neither may bring the connection back.
TEST_F(Interleave, AReconnectQueuedBehindAQuitOrADisconnectStartsNothing) {
  for (const bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "quit" : "disconnect");
    settings.auto_reconnect = true;
    start([](AppInit& init) { init.engine.core_start_check = std::chrono::milliseconds(200); });
    ASSERT_TRUE(run(app->connect()).ok());
    ASSERT_EQ(::kill(core_pid(), SIGKILL), 0);
    auto held = app->op_lock.try_lock();
    ASSERT_TRUE(held);
    if (quit) {
      spawn(app->close());
    } else {
      spawn(app->disconnect());
    }
    ASSERT_TRUE(eventually([&] { return app->op_lock.waiters() == 1; }));
    TrafficMonitor monitor(app);
    for (int i = 0; i < 5; ++i) run(monitor.cycle());
    ASSERT_TRUE(eventually([&] { return app->op_lock.waiters() == 2; }));
    spawn(reconnect_if_connected(app));
    ASSERT_TRUE(eventually([&] { return app->op_lock.waiters() == 3; }));
    held.unlock();
    ASSERT_TRUE(eventually([&] { return app->op_lock.waiters() == 0 && app->op_lock.try_lock(); }));
    EXPECT_EQ(status(), ConnState::off);
    EXPECT_EQ(shell->statuses().back(), "off");
    EXPECT_EQ(core_pid(), -1);
    EXPECT_EQ(testing::processes_running(core::executable_path(bin_)), 0);
    EXPECT_FALSE(testing::proxy_names(app->proxy_port));
    EXPECT_EQ(backend->refreshes, 1) << "the reconnects did nothing";
    TearDown();
    SetUp();
  }
}

TEST_P(Interleave, EndsConsistent) {
  const Interleaving c = GetParam();
  settings.auto_reconnect = true;
  auto gate = std::make_shared<testing::Gate>();
  const int held_call = c.from_watchdog ? 1 : 0;
  backend->gates.resize(held_call + 1);
  backend->gates[held_call] = gate;
  start([](AppInit& init) { init.engine.core_start_check = std::chrono::milliseconds(200); });
  const fs::path core = core::executable_path(bin_);

  if (c.from_watchdog) {
    // A connection whose core dies; the fifth failed poll spawns the reconnect, which the gate holds.
    ASSERT_TRUE(run(app->connect()).ok());
    ASSERT_EQ(::kill(core_pid(), SIGKILL), 0);
    TrafficMonitor monitor(app);
    for (int i = 0; i < 5; ++i) run(monitor.cycle());
  } else {
    spawn(app->connect());
  }
  ASSERT_TRUE(eventually([&] { return gate->arrived() == 1; }));
  ASSERT_EQ(status(), ConnState::connecting);

  std::size_t queued = 0;
  for (Step s : c.while_held) {
    switch (s) {
      case Step::connect:
        spawn(app->connect());
        break;
      case Step::disconnect:
        spawn(app->disconnect());
        break;
      case Step::toggle:
        spawn(toggle_task(app));
        break;
      case Step::quit:
        spawn(app->close());
        break;
    }
    ++queued;
    ASSERT_TRUE(eventually([&] { return app->op_lock.waiters() == queued; })) << "step " << queued;
  }
  gate->open();
  ASSERT_TRUE(eventually([&] {
    return app->op_lock.waiters() == 0 && app->op_lock.try_lock() && status() == c.end;
  })) << to_text(status());

  const int held = core_pid() > 0 ? 1 : 0;
  EXPECT_EQ(held, c.end == ConnState::on ? 1 : 0);
  EXPECT_EQ(testing::processes_running(core), held) << "no core outside the state object";
  EXPECT_EQ(testing::proxy_names(app->proxy_port), c.end == ConnState::on);
  EXPECT_EQ(shell->statuses().back(), to_text(c.end));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, Interleave,
    ::testing::Values(
        Interleaving{"DisconnectDuringConnect", false, {Step::disconnect}, ConnState::off},
        Interleaving{"ToggleDuringConnect", false, {Step::toggle}, ConnState::off},
        Interleaving{"TwoTogglesDuringConnect", false, {Step::toggle, Step::toggle}, ConnState::off},
        Interleaving{"ConnectDuringConnect", false, {Step::connect}, ConnState::on},
        Interleaving{"DisconnectThenConnect", false, {Step::disconnect, Step::connect}, ConnState::on},
        Interleaving{"ConnectThenDisconnect", false, {Step::connect, Step::disconnect}, ConnState::off},
        Interleaving{"QuitDuringWatchdogReconnect", true, {Step::quit}, ConnState::off},
        Interleaving{"QuitDuringConnect", false, {Step::quit}, ConnState::off},
        Interleaving{"QuitThenConnectDuringConnect", false, {Step::quit, Step::connect}, ConnState::off},
        Interleaving{"DisconnectDuringWatchdogReconnect", true, {Step::disconnect}, ConnState::off},
        Interleaving{"ToggleDuringWatchdogReconnect", true, {Step::toggle}, ConnState::off}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace rvpn
