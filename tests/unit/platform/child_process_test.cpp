/*
 * Exercises ChildProcess by starting /bin/sh scripts and /bin/sleep, waiting on them through a
 * started Runtime with block_on, and checking with waitpid that each pid was reaped. The tests
 * cover exit codes, kills, waits cancelled by a racing timer, handle destruction and
 * move-assignment, the child's descriptors, and start failures with their system messages. The
 * ChildProcessStart tests use no Runtime at all.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "../async_test_util.h"
#include "async/runtime.h"

namespace rvpn {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::sleep_for;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

ChildProcess start_sh(const std::string& script) {
  auto child = ChildProcess::start("/bin/sh", {"-c", script});
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  return std::move(child).value();
}

// True once `pid` is neither running nor a zombie of ours.
bool reaped(pid_t pid) {
  // A non-blocking waitpid fails with ECHILD only when the pid is no longer a child of this
  // process. A running child gives 0, and a zombie is reaped by this very call and returns its
  // pid, so both cases give false.
  return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  Runtime rt{4, 1};
};

TEST_F(ChildProcessTest, WaitGivesTheExitCodeAndReaps) {
  // The child runs until the test lets it end, so it is surely running when first looked at.
  const std::string go = ::testing::TempDir() + "child_process_test_go_" + std::to_string(::getpid());
  ::unlink(go.c_str());
  // The script polls every 10 ms for the go file, which the test creates only after checking
  // running(), and then exits with 3.
  auto child = start_sh("while [ ! -e '" + go + "' ]; do sleep 0.01; done; exit 3");
  pid_t pid = child.pid();
  EXPECT_TRUE(child.running());
  const int fd = ::open(go.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto st = rt.block_on(child.wait());
  ::unlink(go.c_str());
  EXPECT_TRUE(st.exited());
  EXPECT_EQ(st.code, 3);
  EXPECT_EQ(child.state(), ProcessState::exited);
  ASSERT_TRUE(child.exit_status());
  EXPECT_EQ(child.exit_status()->code, 3);
  EXPECT_TRUE(reaped(pid));
  // A second wait answers from the kept status.
  EXPECT_EQ(rt.block_on(child.wait()).code, 3);
}

TEST_F(ChildProcessTest, WaitForAChildThatAlreadyEndedCompletes) {
  auto child = start_sh("exit 0");
  // Ended before anyone waits: the exit is found without a fresh readiness edge.
  ASSERT_TRUE(eventually([&] { return !child.running(); }));
  EXPECT_EQ(child.state(), ProcessState::exited);
  EXPECT_EQ(rt.block_on(child.wait()).code, 0);
}

TEST_F(ChildProcessTest, KillEndsASleepingChildAndWaitReapsIt) {
  auto child = ChildProcess::start("/bin/sleep", {"30"});
  ASSERT_TRUE(child.ok()) << child.error();
  pid_t pid = child->pid();
  EXPECT_TRUE(child->running());
  child->kill();
  auto st = rt.block_on(child->wait());
  EXPECT_FALSE(st.exited());
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_TRUE(reaped(pid));
  child->kill();  // after the reap: no signal goes anywhere
  EXPECT_EQ(child->kill_and_reap().signal, SIGKILL);
}

TEST_F(ChildProcessTest, CancelledWaitLeavesTheChildRunning) {
  auto child = ChildProcess::start("/bin/sleep", {"30"});
  ASSERT_TRUE(child.ok());
  auto idx = rt.block_on([&]() -> asio::awaitable<std::size_t> {
    // A 30-second sleep cannot end within 30 ms, so the timer wins and the wait is cancelled.
    auto r = co_await (child->wait() || sleep_for(30ms));
    co_return r.index();
  }());
  EXPECT_EQ(idx, 1u);
  EXPECT_TRUE(child->running());
  EXPECT_FALSE(child->exit_status());
  EXPECT_EQ(child->kill_and_reap().signal, SIGKILL);
}

TEST_F(ChildProcessTest, DroppingTheHandleKillsAndReaps) {
  pid_t pid;
  {
    auto child = ChildProcess::start("/bin/sleep", {"30"});
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    // Signal 0 sends nothing and only checks that the pid exists.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_TRUE(reaped(pid));
  // Moving a running child into a handle kills the one that handle held.
  auto a = ChildProcess::start("/bin/sleep", {"30"});
  auto b = ChildProcess::start("/bin/sleep", {"30"});
  ASSERT_TRUE(a.ok() && b.ok());
  pid_t first = a->pid();
  *a = std::move(*b);
  EXPECT_TRUE(reaped(first));
  EXPECT_TRUE(a->running());
}

TEST_F(ChildProcessTest, ChildGetsNullOutputAndNoOtherDescriptors) {
  // A descriptor opened without O_CLOEXEC must not reach the child.
  int leaked = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // Exit codes 11, 12 and 13 tell which check failed: stdout, stderr or the leaked descriptor. The
  // echoes check that the output goes to /dev/null without breaking the script.
  std::string script =
      "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] || exit 11;"
      "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] || exit 12;"
      "[ -e /proc/$$/fd/" +
      std::to_string(leaked) + " ] && exit 13; echo noise; echo noise >&2; exit 0";
  auto child = start_sh(script);
  EXPECT_EQ(rt.block_on(child.wait()).code, 0);
  ::close(leaked);
}

TEST(ChildProcessStart, FailuresCarryTheSystemMessage) {
  auto missing = ChildProcess::start("/nonexistent/dir/sing-box", {"run"});
  ASSERT_FALSE(missing.ok());
  // The message is the system text for the errno followed by its number, here ENOENT.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  std::string plain = ::testing::TempDir() + "child_process_test_plain_XXXXXX";
  int fd = ::mkstemp(plain.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto not_exec = ChildProcess::start(plain, {});
  ::unlink(plain.c_str());
  ASSERT_FALSE(not_exec.ok());
  // mkstemp makes a file without execute permission, so starting it fails with EACCES.
  EXPECT_NE(not_exec.error().find("(os error 13)"), std::string::npos) << not_exec.error();
  // A bare name is not searched in PATH.
  EXPECT_FALSE(ChildProcess::start("sh", {"-c", "exit 0"}).ok());
  EXPECT_FALSE(ChildProcess::start("", {}).ok());
  // An argument with an embedded zero byte cannot be passed as a C string, so start refuses it.
  EXPECT_FALSE(ChildProcess::start("/bin/sh", {std::string("a\0b", 3)}).ok());
}

TEST(ChildProcessStart, ArgumentsArePassedUnchanged) {
  auto child = ChildProcess::start(
      "/bin/sh",
      {"-c", "[ \"$0\" = run ] && [ \"$1\" = '-c' ] && [ \"$2\" = 'C:\\a b\\config.json' ] || exit 9", "run",
       "-c", "C:\\a b\\config.json"});
  ASSERT_TRUE(child.ok());
  // reap works here without a Runtime and returns the status directly.
  EXPECT_EQ(child->reap().code, 0);
}

}  // namespace
}  // namespace rvpn
