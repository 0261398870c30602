// The chunked body of a request (RFC 9112, section 7.1), decoded as its bytes
// arrive, so that a message whose framing is broken is known to be at the
// byte that breaks it, never at a deadline, and no route acts on it.
//
// What is taken: a chunk size of 1 to `max_chunk_size_digits` hexadecimal
// digits and nothing else (no sign, prefix, separator or white space before
// it); chunk extensions `;name[=token|quoted-string]` with optional white
// space around `;` and `=`; CRLF after each size line and after each chunk's
// data; after the last chunk, trailer fields of a token name, a colon and a
// value of visible text, spaces and tabs, then an empty line. Every line ends
// with CRLF; a bare CR or LF, a control byte, a line that begins with white
// space (folded) and a quoted string that meets the end of its line are
// malformed. The bytes of a size line (extensions included), and those of
// the trailer section, are bounded by `line_limit`: nothing is buffered, so
// the bound is what ends an endless line before the body's deadline.
//
// A body over its limit is still read to its end, its data dropped, up to
// `over_limit` bytes of data past the limit: a route that answers a body too
// large (one that reads none, say) acts on the request, so its framing must
// hold too. Only a body too long to look through is judged too large before
// its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wem::runtime {

// Sixteen hexadecimal digits hold any 64-bit size; a longer size cannot be
// taken without overflow, and no body the server takes needs one.
inline constexpr std::size_t max_chunk_size_digits = 16;

class ChunkedBody {
 public:
  enum class Status { more, done, malformed, too_large };
  struct Step {
    std::size_t used = 0;  // bytes of the input taken (all of them unless done)
    Status status = Status::more;
  };

  // `body_limit`: the most data bytes the whole body may hold.
  ChunkedBody(std::size_t body_limit, std::size_t line_limit, std::size_t over_limit);

  // Takes what follows of the body from `input`, appending chunk data to
  // `body` while under the limit; after `done` or `too_large` at the body's
  // end, what follows the body is left in the input. Once it has said
  // anything but `more`, nothing more may be decoded.
  Step decode(std::string_view input, std::string& body);

  // Why the body is malformed, once `decode` has said so.
  std::string_view fault() const { return fault_; }

 private:
  enum class State {
    size,
    ext_name_start,
    ext_name,
    ext_name_space,
    ext_value_start,
    ext_token,
    ext_quoted,
    ext_quoted_pair,
    ext_value_end,
    ext_value_space,
    size_lf,
    data,
    data_cr,
    data_lf,
    trailer_start,
    trailer_name,
    trailer_value,
    trailer_lf,
    final_lf,
  };

  Status take(char c);
  Status take_size(char c);
  Status take_extension(char c);
  Status take_after_item(char c);
  Status take_quoted(char c);
  Status take_line_end(char c);
  Status take_trailer(char c);
  Status end_size_line();
  bool in_trailers() const;
  Status fail(std::string_view why);

  const std::size_t body_limit_;
  const std::size_t line_limit_;
  const std::size_t ceiling_;  // the most data bytes looked through
  bool over_ = false;          // the data passed the body's limit: dropped
  State state_ = State::size;
  std::uint64_t size_ = 0;  // the chunk's size, then what of its data is still to come
  std::size_t digits_ = 0;  // of the size
  std::size_t taken_ = 0;   // data bytes of the body so far
  std::size_t line_ = 0;    // bytes of the size line, or of the trailer section
  std::string_view fault_;
};

}  // namespace wem::runtime
