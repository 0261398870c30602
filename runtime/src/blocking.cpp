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

}  // namespace wem::runtime::detail
