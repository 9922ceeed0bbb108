#include "service_run.h"

#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace rvpn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> serve(ServiceOptions options, asio::any_io_executor pool, Watch<bool>& shutdown) {
  auto ctx = std::make_shared<ServiceContext>();
  ctx->paths = std::make_shared<const ServicePaths>(options.paths);
  ctx->core = std::make_shared<AsyncMutexed<CoreState>>();
  ctx->timing = options.timing;
  ctx->line_budget = std::make_shared<AsyncBudget>(options.line_budget);
  ctx->read_timeout = options.read_timeout;
  // The supervisor runs beside the accept loop and is cancelled when the loop ends at shutdown;
  // the core is ended right after, so no relaunch is missed.
  auto serving = supervise_core(ctx->core, ctx->paths, ctx->timing) ||
                 accept_loop(options.server, ctx, std::move(pool), shutdown);
  co_await std::move(serving);
  co_await shutdown_core(ctx->core);
}

}  // namespace rvpn
