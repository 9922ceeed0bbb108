#include "request_handler.h"

#include <algorithm>
#include <array>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace rvpn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Budget for parsing `line` on top of the line itself: its strings copied once more, and at most one
// rule-set pair for every "[" (each pair costs more than the bytes that write it).
std::size_t parse_cost(std::string_view line) {
  const std::size_t brackets = static_cast<std::size_t>(std::count(line.begin(), line.end(), '['));
  return line.size() + brackets * sizeof(RuleSetPayload);
}

// Reads the request line, holding budget for every byte kept; a read that waits for room waits
// inside the read's time limit, so connections that hold part of the budget while they wait for
// more cannot block each other for longer than that.
asio::awaitable<LineRead> read_request_line(Socket& socket, BudgetHold& hold) {
  LineAssembler assembler(kMaxRequestLineBytes);
  std::array<char, kLineReadBuffer> buf;
  while (!assembler.done() && !assembler.too_long()) {
    boost::system::error_code ec;
    std::size_t n =
        co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    std::string_view chunk(buf.data(), n);
    if (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos) chunk = chunk.substr(0, nl + 1);
    if (!chunk.empty() && assembler.size() + chunk.size() <= kMaxRequestLineBytes)
      co_await hold.grow(chunk.size());
    assembler.feed(chunk);
    if (ec == asio::error::eof) {
      assembler.finish();
    } else if (ec) {
      LineRead failed;
      failed.error = LineError::io;
      failed.io = ec;
      co_return failed;
    }
  }
  co_return finish_line_read(assembler);
}

asio::awaitable<void> expire_after(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

Response parse_failure_reply(const std::string& reader_error) {
  Response r;
  r.error = "команда: " + reader_error;
  return r;
}

asio::awaitable<Response> carry_out(const Request& request, const ServiceContext& ctx) {
  Response r;
  if (const auto* start = std::get_if<Request::Start>(&request.cmd)) {
    Result<void> started = co_await start_core(ctx.core, *ctx.paths, *start, ctx.timing);
    if (started) {
      r.ok = true;
      r.running = true;
    } else {
      r.error = started.error();
      r.log = read_log_tail(ctx.paths->log_file);  // read after the failure
    }
  } else if (std::holds_alternative<Request::Stop>(request.cmd)) {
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
  auto reading = read_request_line(socket, hold) || expire_after(ctx->read_timeout);
  auto read = co_await std::move(reading);
  if (read.index() != 0) co_return;  // no line in time
  LineRead& line = std::get<0>(read);
  if (line.error != LineError::none) co_return;
  // The parse is charged with what is free now and never waits: a connection that holds a whole
  // line must not queue behind one that waits for its room.
  hold.grow_now(parse_cost(line.line));
  Response reply;
  {
    Result<Request> request = parse_request(line.line);
    line.line = std::string();
    if (request) {
      reply = co_await carry_out(*request, *ctx);
    } else {
      reply = parse_failure_reply(request.error());
    }
  }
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
