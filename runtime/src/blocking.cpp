/*
 * Turns a failed task's exception into a message, and finds the BlockingPool registered on the
 * awaiting coroutine's execution context.
 */
#include "wem/runtime/blocking.hpp"

#include <system_error>

namespace wem::runtime::detail {

std::string describe_task_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return "task failed with an unknown exception";
  }
}

boost::asio::awaitable<BlockingPool*> current_pool() {
  auto executor = co_await boost::asio::this_coro::executor;
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  // Asked first because use_service would create a missing pool; null tells the caller there is
  // none.
  if (!boost::asio::has_service<BlockingPool>(context)) co_return nullptr;
  co_return &boost::asio::use_service<BlockingPool>(context);
}

}  // namespace wem::runtime::detail
