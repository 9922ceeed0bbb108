#include "request_handler.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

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
// requests never wait behind large lines; the connection slots bound what they take together.
constexpr std::size_t kFreeLineBytes = 64 * 1024;

// Budget for parsing `line` on top of the line itself: its strings copied once more, and at most one
// rule-set pair for every "[" (each pair costs more than the bytes that write it).
std::size_t parse_cost(std::string_view line) {
  const std::size_t brackets = static_cast<std::size_t>(std::count(line.begin(), line.end(), '['));
  return line.size() + brackets * sizeof(RuleSetPayload);
}

// A request line as it arrives, in a buffer whose size this reader chooses (and charges).
struct RequestLine {
  std::vector<char> bytes;
  bool done = false;      // the newline or the end of the stream came
  bool too_long = false;  // over kMaxRequestLineBytes: dropped
  std::string_view text() const { return {bytes.data(), bytes.size()}; }
  void free() { std::vector<char>().swap(bytes); }
};

// The buffer for a line that needs `need` bytes, grown from `capacity` by half (so it holds at most
// half again what arrived), never past the free size while the line fits in it, nor past the limit.
std::size_t next_capacity(std::size_t capacity, std::size_t need) {
  std::size_t grown = std::max({need, capacity + capacity / 2, kLineReadBuffer});
  if (need <= kFreeLineBytes) grown = std::min(grown, kFreeLineBytes);
  return std::min(grown, kMaxRequestLineBytes);
}

// Reads the request line into `line` through one kLineReadBuffer-byte buffer. Once the line's buffer
// outgrows kFreeLineBytes, all of it is charged to `hold`, growth by growth, each waiting for room
// after its bytes have arrived. False on a read error or when the budget has closed; a line over
// the limit ends the read with `too_long`.
asio::awaitable<bool> read_line(Socket& socket, RequestLine& line, SharedBudget::Hold& hold) {
  std::array<char, kLineReadBuffer> buf;
  while (!line.done) {
    boost::system::error_code ec;
    std::size_t n =
        co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    std::string_view chunk(buf.data(), n);
    if (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos) {
      chunk = chunk.substr(0, nl + 1);
      line.done = true;
    }
    const std::size_t need = line.bytes.size() + chunk.size();
    if (need > kMaxRequestLineBytes) {
      line.too_long = true;
      line.free();
      co_return true;
    }
    if (need > line.bytes.capacity()) {
      const std::size_t capacity = next_capacity(line.bytes.capacity(), need);
      if (capacity > kFreeLineBytes && !co_await hold.grow_to(capacity)) co_return false;
      line.bytes.reserve(capacity);
    }
    line.bytes.insert(line.bytes.end(), chunk.begin(), chunk.end());
    if (ec == asio::error::eof) {
      line.done = true;
    } else if (ec) {
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> expire_after(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads the request line with `limit` of time, waits for budget included: a line that is held
// half-way, or that waits for room, is dropped at the limit and frees all it held. False when the
// line does not arrive in time or a read fails.
asio::awaitable<bool> read_request_line(Socket& socket, RequestLine& line, SharedBudget::Hold& hold,
                                        std::chrono::milliseconds limit) {
  auto read = co_await (read_line(socket, line, hold) || expire_after(limit));
  co_return read.index() == 0 && std::get<0>(read);
}

// Checks and parses a whole line and frees it. A line that holds budget is charged with its parse
// too, with what is free now and never waiting (a connection that holds a whole line must not queue
// behind one that waits for its room); once the line is freed only what it parsed into stays
// charged. None for a line that is not UTF-8.
std::optional<Result<Request>> parse_line(RequestLine& line, SharedBudget::Hold& hold) {
  if (!line_is_utf8(line.text())) return std::nullopt;
  const std::size_t cost = parse_cost(line.text());
  if (hold.held()) hold.grow_now(line.bytes.capacity() + cost);
  Result<Request> request = parse_request(line.text());
  line.free();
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

asio::awaitable<void> handle_connection(Socket socket, std::shared_ptr<const ServiceContext> ctx,
                                        uid_t peer) {
  SharedBudget::Hold hold = ctx->line_budget->hold(peer);
  RequestLine line;
  if (!co_await read_request_line(socket, line, hold, ctx->read_timeout) || line.too_long) co_return;
  // Complete: from now on the line's budget only goes back.
  hold.stop_growing();
  std::optional<Result<Request>> request;
  if (line.bytes.size() <= kFreeLineBytes) {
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
