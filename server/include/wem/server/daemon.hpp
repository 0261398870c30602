// The daemon's whole run, as its executable starts it: the command line
// read, the engine opened, HTTP served until SIGINT or SIGTERM, then the
// drain.
//
// It writes what the daemon says itself: the usage or version text and the
// listening line on standard output, error reports on standard error.
#pragma once

#include <string>
#include <vector>

namespace wem::server {

// `args` are the arguments after the program name. Returns the process's
// exit status (`exit_success` or `exit_failure`, options.hpp).
int run_daemon(const std::vector<std::string>& args);

}  // namespace wem::server
