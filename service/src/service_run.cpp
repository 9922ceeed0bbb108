#include "service_run.h"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rvpn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> serve_serialised(ServiceOptions options, std::shared_ptr<ServiceContext> ctx,
                                       asio::any_io_executor pool, Watch<bool>& shutdown) {
  // The supervisor runs beside the accept loop and is cancelled when the loop ends at shutdown;
  // the core is ended right after, so no relaunch is missed.
  auto serving = supervise_core(ctx->core, ctx->paths, ctx->timing) ||
                 accept_loop(options.server, ctx, std::move(pool), shutdown);
  co_await std::move(serving);
  // Connections still waiting for line budget stop waiting and end.
  ctx->line_budget->close();
  co_await shutdown_core(ctx->core);
}

}  // namespace

std::shared_ptr<ServiceContext> make_service_context(const ServiceOptions& options) {
  auto ctx = std::make_shared<ServiceContext>();
  ctx->paths = std::make_shared<const ServicePaths>(options.paths);
  ctx->core = std::make_shared<GuardedCoreState>();
  ctx->timing = options.timing;
  ctx->line_budget = std::make_shared<SharedBudget>(options.line_budget, kMaxRequestLineBytes);
  ctx->read_timeout = options.read_timeout;
  return ctx;
}

asio::awaitable<void> serve(ServiceOptions options, asio::any_io_executor pool, Watch<bool>& shutdown) {
  auto ctx = make_service_context(options);
  co_await serve(std::move(options), std::move(ctx), std::move(pool), shutdown);
}

asio::awaitable<void> serve(ServiceOptions options, std::shared_ptr<ServiceContext> ctx,
                            asio::any_io_executor pool, Watch<bool>& shutdown) {
  // The waits combined with `||` here and in the accept loop complete and are cancelled on the
  // executor of the coroutine that awaits them. On a multi-threaded executor a completion and the
  // cancellation of its sibling could run at once on two threads, which the combined wait does not
  // survive; a strand of its own serialises them whatever executor the caller runs on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto serving =
      asio::co_spawn(strand, serve_serialised(std::move(options), std::move(ctx), std::move(pool), shutdown),
                     asio::use_awaitable);
  co_await std::move(serving);
}

}  // namespace rvpn
