/*
 * Answers GET and HEAD requests from the file system, for a single file or for a directory tree.
 * serve_directory turns the rest of the request path into a path below its root, redirects or
 * picks index.html for directories, and passes the result to serve_file. That function looks up
 * size and time, settles the date conditions, then the Range header, and reads the bytes last. The
 * two service functions wrap these as handlers that own their path.
 */
#include "wem/server/static_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <utility>
#include <vector>

#include "wem/core/text.hpp"

namespace wem::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view octet_stream = "application/octet-stream";

// Extensions are held without the dot. The array size must equal the number of rows: spare rows
// would have an empty extension, which mime_type would match for a name ending in a dot.
struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// What a built web UI ships, plus the common document types.
constexpr std::array<MimeEntry, 26> mime_table{{
    {"html", "text/html"},       {"htm", "text/html"},
    {"css", "text/css"},         {"js", "text/javascript"},
    {"mjs", "text/javascript"},  {"json", "application/json"},
    {"map", "application/json"}, {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain"},       {"csv", "text/csv"},
    {"xml", "text/xml"},         {"svg", "image/svg+xml"},
    {"png", "image/png"},        {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
    {"webp", "image/webp"},      {"avif", "image/avif"},
    {"ico", "image/x-icon"},     {"woff", "font/woff"},
    {"woff2", "font/woff2"},     {"ttf", "font/ttf"},
    {"otf", "font/otf"},         {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},  {"zip", "application/zip"},
}};

constexpr std::array<std::string_view, 7> day_names{"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
// The position in this array gives the month number in parse_http_date, so the order matters.
constexpr std::array<std::string_view, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t seconds_per_day = 86400;

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back;
// done by hand because timegm is not standard C.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps it from shifting the other months.
  y -= m <= 2;
  // Rounds down for negative years too, where plain division would round towards zero: year -1
  // belongs to era -1 and becomes year 399 of it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Counts days from 1 March; the fraction reproduces the pattern of month lengths. 6 November has
  // month index 8, so (153 * 8 + 2) / 5 = 245, plus 6 - 1 gives 250. The -3 is added in unsigned
  // arithmetic, where the wrap gives the right result.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and the last term makes 1970-01-01 day 0. For 6 November
  // 1994, era is 4 and doe 144155, so the result is 584388 + 144155 - 719468 = 9075.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// There is no overflow test; the callers pass at most four characters, so the value stays within
// 9999.
std::optional<unsigned> digits(std::string_view text) {
  unsigned value = 0;
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

Answer empty_answer(int status) { return Answer{status, {}, {}}; }

// The time has whole seconds, the same resolution as an HTTP date, so the two can be compared
// directly.
struct FileInfo {
  std::uintmax_t size = 0;
  std::time_t modified = 0;
};

std::optional<FileInfo> regular_file_info(const fs::path& file) {
  struct stat info {};
  // Directories, pipes and devices count as absent, so serve_file never tries to read from one.
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileInfo{static_cast<std::uintmax_t>(info.st_size), info.st_mtime};
}

bool names_directory(const fs::path& path) {
  // With an error_code, a path that is missing or cannot be examined gives false instead of an
  // exception.
  std::error_code error;
  return fs::is_directory(path, error);
}

bool read_bytes(const fs::path& file, std::uintmax_t offset, std::uintmax_t length,
                std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(offset));
  out.resize(static_cast<std::size_t>(length));
  in.read(out.data(), static_cast<std::streamsize>(length));
  // A file that shrank after its size was taken yields fewer bytes and fails here, so no answer
  // promises more than it holds. A length of 0 succeeds with an empty body.
  return static_cast<std::uintmax_t>(in.gcount()) == length;
}

// Both ends are inclusive, as in the header, so the length is last - first + 1 and an empty range
// cannot be expressed. parse_range returns a partial outcome only with first <= last < size.
struct ByteRange {
  std::uintmax_t first;
  std::uintmax_t last;  // inclusive
};

// The outcome of a Range header: no usable range (serve the whole file), one
// satisfiable range, or unsatisfiable.
struct RangeOutcome {
  enum class Kind { whole, partial, unsatisfiable } kind = Kind::whole;
  ByteRange range{0, 0};
};

std::optional<std::uintmax_t> parse_u64(std::string_view text) {
  std::uintmax_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "5-9" stops at the dash and is refused, as are signs and
  // values too large for the type.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// For a file of 1000 bytes, "bytes=0-99" gives 0 to 99, "bytes=900-5000" is cut to 900 to 999,
// "bytes=-200" gives 800 to 999, and "bytes=1000-" is unsatisfiable. A header that cannot be
// understood is ignored and the whole file served.
RangeOutcome parse_range(std::string_view header, std::uintmax_t size) {
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size() || !ascii_iequals(header.substr(0, unit.size()), unit)) return {};
  std::string_view ranges = header.substr(unit.size());
  while (!ranges.empty() && (ranges.front() == ' ' || ranges.front() == '\t'))
    ranges.remove_prefix(1);
  while (!ranges.empty() && (ranges.back() == ' ' || ranges.back() == '\t'))
    ranges.remove_suffix(1);
  // Several ranges would need a multipart answer; the whole file is a permitted reply instead.
  if (ranges.find(',') != std::string_view::npos) return {};
  const std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view first_text = ranges.substr(0, dash);
  const std::string_view last_text = ranges.substr(dash + 1);
  RangeOutcome outcome;
  if (first_text.empty()) {
    // A suffix range: the last N bytes.
    const auto length = parse_u64(last_text);
    if (!length) return {};
    if (*length == 0 || size == 0) return {RangeOutcome::Kind::unsatisfiable, {}};
    // The minimum keeps the subtraction from wrapping: the last 500 bytes of a 100-byte file are 0
    // to 99.
    outcome.range = {size - std::min(*length, size), size - 1};
  } else {
    const auto first = parse_u64(first_text);
    if (!first) return {};
    // An empty file has no last byte, and size - 1 would wrap to a huge number. The test against
    // size below then reports any start as unsatisfiable.
    std::uintmax_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
      const auto given = parse_u64(last_text);
      // An end before the start, such as "5-2", makes the header invalid rather than
      // unsatisfiable, so it is ignored.
      if (!given || *given < *first) return {};
      last = std::min(*given, last);
    }
    if (*first >= size) return {RangeOutcome::Kind::unsatisfiable, {}};
    outcome.range = {*first, last};
  }
  outcome.kind = RangeOutcome::Kind::partial;
  return outcome;
}

bool is_read_method(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

std::string_view mime_type(std::string_view file_name) {
  const std::size_t slash = file_name.find_last_of('/');
  // Directories go first, or the dot in "v1.2/readme" would pass for the start of an extension.
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  // The last dot decides, so "app.js.map" is served as "map", not "js".
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return octet_stream;
  const std::string_view extension = file_name.substr(dot + 1);
  for (const MimeEntry& entry : mime_table) {
    if (ascii_iequals(entry.extension, extension)) return entry.type;
  }
  return octet_stream;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  constexpr std::size_t length = 29;
  // The length test comes first and makes every fixed position below valid. Only this one date
  // form is read; for any other, serve_file acts as if the condition had not been met.
  if (text.size() != length || text[3] != ',' || text[4] != ' ' || text[7] != ' ' ||
      text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':' ||
      text.substr(25) != " GMT") {
    return std::nullopt;
  }
  // The weekday must be a known name but plays no part in the result.
  if (std::find(day_names.begin(), day_names.end(), text.substr(0, 3)) == day_names.end())
    return std::nullopt;
  const auto month_it = std::find(month_names.begin(), month_names.end(), text.substr(8, 3));
  const auto day = digits(text.substr(5, 2));
  const auto year = digits(text.substr(12, 4));
  const auto hour = digits(text.substr(17, 2));
  const auto minute = digits(text.substr(20, 2));
  const auto second = digits(text.substr(23, 2));
  // Second 60 allows for a leap second; 23:59:60 comes out as midnight of the next day.
  if (month_it == month_names.end() || !day || !year || !hour || !minute || !second || *day < 1 ||
      *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const unsigned month = static_cast<unsigned>(month_it - month_names.begin()) + 1;
  const std::int64_t days = days_from_civil(*year, month, *day);
  // The example above gives 9075 * 86400 + 8 * 3600 + 49 * 60 + 37 = 784111777.
  return static_cast<std::time_t>(days * seconds_per_day + *hour * 3600 + *minute * 60 + *second);
}

Answer serve_file(const fs::path& file, const runtime::Request& request) {
  if (!is_read_method(request.method)) return runtime::method_not_allowed("GET,HEAD");
  const auto info = regular_file_info(file);
  if (!info) return empty_answer(runtime::status_not_found);

  const std::string last_modified = format_http_date(info->modified);
  // If this header is present, If-Modified-Since is not looked at, even when the date here cannot
  // be parsed. A file changed in the very second named still passes.
  if (const auto header = request.header("if-unmodified-since")) {
    if (const auto since = parse_http_date(*header); since && info->modified > *since) {
      return empty_answer(status_precondition_failed);
    }
  } else if (const auto header = request.header("if-modified-since")) {
    // Equality means unchanged: a client sends back the Last-Modified value it was given, which is
    // the file's own time.
    if (const auto since = parse_http_date(*header); since && info->modified <= *since) {
      Answer answer = empty_answer(status_not_modified);
      answer.headers.emplace_back("last-modified", last_modified);
      return answer;
    }
  }

  Answer answer;
  answer.headers.emplace_back("content-type", std::string(mime_type(file.filename().string())));
  answer.headers.emplace_back("last-modified", last_modified);
  answer.headers.emplace_back("accept-ranges", "bytes");

  RangeOutcome range;
  // Range applies to GET alone; a HEAD is answered as for the whole file.
  if (const auto header = request.header("range"); header && request.method == "GET") {
    range = parse_range(*header, info->size);
  }
  switch (range.kind) {
    case RangeOutcome::Kind::unsatisfiable:
      answer.status = status_range_not_satisfiable;
      // The star stands for no range, and the size tells the client which ranges would work.
      answer.headers.emplace_back("content-range", "bytes */" + std::to_string(info->size));
      return answer;
    case RangeOutcome::Kind::partial: {
      const std::uintmax_t length = range.range.last - range.range.first + 1;
      // On failure a fresh answer is returned, dropping the headers and any bytes already read.
      if (!read_bytes(file, range.range.first, length, answer.body))
        return empty_answer(runtime::status_not_found);
      answer.status = status_partial_content;
      answer.headers.emplace_back("content-range", "bytes " + std::to_string(range.range.first) +
                                                       "-" + std::to_string(range.range.last) +
                                                       "/" + std::to_string(info->size));
      return answer;
    }
    case RangeOutcome::Kind::whole: break;
  }
  if (!read_bytes(file, 0, info->size, answer.body)) return empty_answer(runtime::status_not_found);
  return answer;
}

Answer serve_directory(const fs::path& root, std::string_view rest,
                       const runtime::Request& request) {
  if (!is_read_method(request.method)) return runtime::method_not_allowed("GET,HEAD");
  // Decode first, then split: an encoded "/" becomes a separator and an
  // encoded ".." a parent step, and both are then judged like plain ones.
  const std::string decoded = percent_decode(rest, false);
  // A zero byte would end the name early in the system call, so the file opened would differ from
  // the name checked.
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) {
    return empty_answer(runtime::status_not_found);
  }
  fs::path target = root;
  std::string_view remaining = decoded;
  while (!remaining.empty()) {
    const std::size_t slash = remaining.find('/');
    const std::string_view segment = remaining.substr(0, slash);
    remaining = slash == std::string_view::npos ? std::string_view() : remaining.substr(slash + 1);
    // Refused even where it would stay below the root, as in "a/../b".
    if (segment == "..") return empty_answer(runtime::status_not_found);
    // Skipping empty segments also handles leading and doubled slashes. Appending an absolute path
    // would replace the root, but a segment holds no "/", so it cannot be one.
    if (segment.empty() || segment == ".") continue;
    target /= fs::path(std::string(segment));
  }

  if (names_directory(target)) {
    // Relative links in the index page resolve against the request path, so the path has to end in
    // a slash. "/docs?x=1" is sent to "/docs/?x=1".
    if (decoded.empty() || decoded.back() != '/') {
      Answer answer = empty_answer(status_temporary_redirect);
      std::string location = request.path + "/";
      if (!request.query.empty()) location += "?" + request.query;
      answer.headers.emplace_back("location", std::move(location));
      return answer;
    }
    // A directory without an index.html gives not found, through serve_file; its contents are not
    // listed.
    return serve_file(target / "index.html", request);
  }
  // The loop dropped the trailing slash, so without this test "page.html/" would serve page.html.
  if (!decoded.empty() && decoded.back() == '/') return empty_answer(runtime::status_not_found);
  return serve_file(target, request);
}

runtime::Handler file_service(fs::path file) {
  return
      [file = std::move(file)](const runtime::Request& request) -> boost::asio::awaitable<Answer> {
        // The coroutine reaches the path through the closure, so the handler must outlive the
        // awaitable it returns. Nothing here is awaited, so the file is read in one go on the
        // calling thread.
        co_return serve_file(file, request);
      };
}

runtime::Handler directory_service(fs::path root) {
  return
      [root = std::move(root)](const runtime::Request& request) -> boost::asio::awaitable<Answer> {
        // "rest" is the name the route must give to the part of the path below the root; without
        // it the root itself is requested.
        co_return serve_directory(root, request.param("rest").value_or(""), request);
      };
}

}  // namespace wem::server
