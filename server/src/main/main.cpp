// The daemon: everything it does is the library's (daemon.hpp), so that a
// test build of it runs the very same code.
#include <string>
#include <vector>

#include "wem/server/daemon.hpp"

int main(int argc, char** argv) {
  return wem::server::run_daemon(std::vector<std::string>(argv + 1, argv + argc));
}
