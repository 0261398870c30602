// The daemon's HTTP/1.1 server is the shared one of the runtime
// (runtime/http_server.hpp); its names are available here as well.
#pragma once

#include "wem/runtime/http_server.hpp"
#include "wem/server/router.hpp"

namespace wem::server {

using runtime::accept_backoff;
using runtime::default_drain_limit;
using runtime::default_drain_timeout;
using runtime::default_header_limit;
using runtime::default_header_timeout;
using runtime::default_shutdown_grace;
using runtime::first_read_bytes;
using runtime::HttpServer;
using runtime::HttpServerLimits;

}  // namespace wem::server
