#include "request_handler.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/runtime.h"

namespace rvpn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Lines up to this size are read and parsed outside the shared budget, so that status, stop and log
// requests never wait behind large lines; the connection limit bounds what they take together.
constexpr std::size_t kFreeLineBytes = 64 * 1024;

// Budget for parsing `line` on top of the line itself: its strings copied once more, and at most one
// rule-set pair for every "[" (each pair costs more than the bytes that write it).
std::size_t parse_cost(std::string_view line) {
  const std::size_t brackets = static_cast<std::size_t>(std::count(line.begin(), line.end(), '['));
  return line.size() + brackets * sizeof(RuleSetPayload);
}

// Frees a text's memory (move-assigning an empty text would keep the buffer).
void free_text(std::string& text) {
  std::string().swap(text);
}

// Reads into `assembler` until the line is complete, past its limit, or at least `pause_at` bytes
// long. The error is a read error; the end of the stream ends the line.
asio::awaitable<boost::system::error_code> read_line_part(Socket& socket, LineAssembler& assembler,
                                                          std::size_t pause_at) {
  std::array<char, kLineReadBuffer> buf;
  while (!assembler.done() && !assembler.too_long() && assembler.size() < pause_at) {
    boost::system::error_code ec;
    std::size_t n =
        co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    assembler.feed(std::string_view(buf.data(), n));
    if (ec == asio::error::eof) {
      assembler.finish();
    } else if (ec) {
      co_return ec;
    }
  }
  co_return boost::system::error_code{};
}

asio::awaitable<void> expire_after(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads the request line into `assembler` with `limit` of reading time. Its first kFreeLineBytes
// cost no budget; a longer line then waits, in arrival order and holding nothing, for room for the
// longest line, so that lines which each fit can never hold parts of the budget while they wait for
// each other. The wait is not the client's doing and does not count against the limit. False when
// the line does not arrive in time or a read fails.
asio::awaitable<bool> read_request_line(Socket& socket, LineAssembler& assembler, BudgetHold& hold,
                                        std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  auto head = co_await (read_line_part(socket, assembler, kFreeLineBytes) || expire_after(limit));
  if (head.index() != 0 || std::get<0>(head)) co_return false;
  if (assembler.done() || assembler.too_long()) co_return true;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  co_await hold.grow(kMaxRequestLineBytes);
  const auto left = std::max(limit - spent, std::chrono::milliseconds(0));
  auto rest = co_await (read_line_part(socket, assembler, std::numeric_limits<std::size_t>::max()) ||
                        expire_after(left));
  co_return rest.index() == 0 && !std::get<0>(rest);
}

// Checks and parses a whole line and frees it. A line that holds budget is charged with its parse
// too, with what is free now and never waiting (a connection that holds a whole line must not queue
// behind one that waits for its room); once the line is freed only what it parsed into stays
// charged. None for a line that is not UTF-8.
std::optional<Result<Request>> parse_line(std::string& line, BudgetHold& hold) {
  if (!line_is_utf8(line)) return std::nullopt;
  const std::size_t cost = parse_cost(line);
  if (hold.held()) {
    const std::size_t need = line.size() + cost;
    if (need < hold.held()) {
      hold.shrink_to(need);
    } else {
      hold.grow_now(need - hold.held());
    }
  }
  Result<Request> request = parse_request(line);
  free_text(line);
  hold.shrink_to(cost);
  return request;
}

}  // namespace

Response parse_failure_reply(const std::string& reader_error) {
  Response r;
  r.error = "команда: " + reader_error;
  return r;
}

asio::awaitable<Response> carry_out(Request request, const ServiceContext& ctx,
                                    std::function<void()> request_done) {
  Response r;
  if (auto* start = std::get_if<Request::Start>(&request.cmd)) {
    Result<void> started =
        co_await start_core(ctx.core, *ctx.paths, std::move(*start), ctx.timing, std::move(request_done));
    if (started) {
      r.ok = true;
      r.running = true;
    } else {
      r.error = started.error();
      r.log = read_log_tail(ctx.paths->log_file);  // read after the failure
    }
    co_return r;
  }
  if (request_done) request_done();  // nothing of these requests is kept
  if (std::holds_alternative<Request::Stop>(request.cmd)) {
    auto core = co_await ctx.core->lock();
    terminate_core(*core);
    r.ok = true;
  } else if (std::holds_alternative<Request::Status>(request.cmd)) {
    auto core = co_await ctx.core->lock();
    r.ok = true;
    r.running = core_running(*core);
    r.restarts = core->restarts;
  } else {
    r.ok = true;
    r.log = read_log_tail(ctx.paths->log_file);
  }
  co_return r;
}

asio::awaitable<void> handle_connection(Socket socket, std::shared_ptr<const ServiceContext> ctx) {
  BudgetHold hold(ctx->line_budget.get());
  LineAssembler assembler(kMaxRequestLineBytes);
  if (!co_await read_request_line(socket, assembler, hold, ctx->read_timeout) || assembler.too_long())
    co_return;
  std::string line = assembler.take();
  std::optional<Result<Request>> request;
  if (line.size() <= kFreeLineBytes) {
    request = parse_line(line, hold);
  } else {
    // Checking and parsing up to 32 MiB takes a while: off the threads that serve the other clients.
    request = co_await run_blocking(file_work_pool().get_executor(),
                                    [&line, &hold] { return parse_line(line, hold); });
  }
  if (!request) co_return;  // not UTF-8
  Response reply;
  if (*request) {
    reply = co_await carry_out(std::move(**request), *ctx, [&hold] { hold.reset(); });
  } else {
    hold.reset();
    reply = parse_failure_reply(request->error());
  }
  request.reset();
  hold.reset();
  boost::system::error_code ec;
  // A client that never reads its reply must not hold its slot for ever: the write gets the same
  // time as the line had.
  const std::string text = encode_response(reply);
  auto writing = asio::async_write(socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  auto writing_in_time = std::move(writing) || expire_after(ctx->read_timeout);
  auto written = co_await std::move(writing_in_time);
  (void)written;
  socket.shutdown(Socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace rvpn
