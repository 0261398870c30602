// The daemon, with every large read (snapshot, chart, table and view reads)
// first held until its control fails (cancelled, or out of time), as a read
// of a collection far larger than a test can build would run: the
// end-to-end tests see with it what becomes of a read whose client left.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "reads/read_hook.hpp"
#include "wem/server/daemon.hpp"

namespace {

// How often a held read looks at its control, as a real read does at its
// check points.
constexpr std::chrono::milliseconds check_interval{5};

void hold_until_stopped(const wem::TableReadControl& control) {
  while (control.check()) std::this_thread::sleep_for(check_interval);
}

}  // namespace

int main(int argc, char** argv) {
  wem::server::set_read_hook(hold_until_stopped);
  return wem::server::run_daemon(std::vector<std::string>(argv + 1, argv + argc));
}
