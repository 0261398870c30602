// Delivery of files from disk for the web UI: one fixed file, or a directory
// tree below a URL prefix.
//
// Only GET and HEAD are served (anything else: 405 with allow "GET,HEAD").
// Answers carry the content type by extension, last-modified and
// accept-ranges; If-Unmodified-Since (412), If-Modified-Since (304) and a
// single byte range (206, or 416 when it cannot be satisfied) are honoured;
// a request with several ranges gets the whole file. A missing file, and
// any request path that would leave the directory, is an empty 404. Files
// are looked up on every request; nothing is cached.
//
// Thread-safety: the functions hold no state; concurrent calls are fine.
// Errors: never thrown; a file that cannot be read is answered 404.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wem/runtime/http_router.hpp"
#include "wem/runtime/http_server.hpp"
#include "wem/server/decode.hpp"

namespace wem::server {

inline constexpr int status_partial_content = 206;
inline constexpr int status_temporary_redirect = 307;
using runtime::status_not_modified;
inline constexpr int status_precondition_failed = 412;
inline constexpr int status_range_not_satisfiable = 416;

// The content type for a file name by its extension, ASCII case-insensitive;
// "application/octet-stream" when unknown.
std::string_view mime_type(std::string_view file_name);

// An HTTP date (IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT") and back.
// Parsing accepts only that form; anything else is absent.
using runtime::format_http_date;
std::optional<std::time_t> parse_http_date(std::string_view text);

// Answers `request` with the one file `file`.
Answer serve_file(const std::filesystem::path& file, const runtime::Request& request);

// Answers `request` from the tree below `root`; `rest` is the request path
// after the URL prefix ("" or beginning with "/"), still percent-encoded. A
// path naming a directory serves its index.html when it ends with "/" and is
// redirected (307) to the same path with "/" added otherwise.
Answer serve_directory(const std::filesystem::path& root, std::string_view rest,
                       const runtime::Request& request);

// Router handlers over the two functions; the directory one reads the
// router's "rest" parameter (see Router::service).
runtime::Handler file_service(std::filesystem::path file);
runtime::Handler directory_service(std::filesystem::path root);

}  // namespace wem::server
