/*
 * Turns the exception that ended a task into text, keeping cancellation apart from failure.
 */
#include "wem/runtime/task_set.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "wem/runtime/blocking.hpp"

namespace wem::runtime {

std::string describe_task_end(std::exception_ptr error) {
  try {
    // Needs a non-null `error`: rethrowing a null exception_ptr is undefined.
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return task_cancelled_text;
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return detail::describe_task_exception(std::current_exception());
  }
}

}  // namespace wem::runtime
