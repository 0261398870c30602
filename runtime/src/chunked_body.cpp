/*
 * Decodes a chunked request body with a state machine that keeps its place between calls, so input
 * may be split at any byte. decode copies chunk data in runs and hands each framing byte to take,
 * which picks a handler by state_; the handlers move state_ on or end the decoding through fail.
 * The size line's end decides whether a chunk is kept, dropped or refused, and a chunk of size
 * zero leads to the trailer section. Trailer fields are checked but not stored.
 */
#include "chunked_body.hpp"

#include <algorithm>
#include <limits>

#include "wem/core/text.hpp"

namespace wem::runtime {

namespace {

// fault() returns a view of one of these texts; as string literals they outlive the decoder.
constexpr std::string_view bad_size = "chunk size is not 1 to 16 hexadecimal digits";
constexpr std::string_view bad_extension = "malformed chunk extension";
constexpr std::string_view open_quote = "quoted string in a chunk extension not closed on its line";
constexpr std::string_view bad_line_end = "chunk line not ended by CRLF";
constexpr std::string_view bad_data_end = "chunk data not followed by CRLF";
constexpr std::string_view bad_trailer_name = "malformed trailer field name";
constexpr std::string_view bad_trailer_value = "malformed trailer field value";
constexpr std::string_view long_size_line = "chunk size line too long";
constexpr std::string_view long_trailers = "trailer section too long";

static_assert(max_chunk_size_digits * 4 <= 64, "a chunk size must fit 64 bits");

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Spaces, tabs, visible ASCII and obs-text: what a quoted string and a field
// value may hold (RFC 9110, sections 5.5 and 5.6.4); no control byte.
bool is_text(char c) {
  const auto u = static_cast<unsigned char>(c);
  return c == '\t' || (u >= 0x20 && u != 0x7F);
}

}  // namespace

// The ceiling saturates instead of wrapping: limits of 100 and 50 give 150, while an over_limit
// near the type's maximum gives that maximum rather than a small number.
ChunkedBody::ChunkedBody(std::size_t body_limit, std::size_t line_limit, std::size_t over_limit)
    : body_limit_(body_limit),
      line_limit_(line_limit),
      ceiling_(over_limit > std::numeric_limits<std::size_t>::max() - body_limit
                   ? std::numeric_limits<std::size_t>::max()
                   : body_limit + over_limit) {}

ChunkedBody::Step ChunkedBody::decode(std::string_view input, std::string& body) {
  std::size_t at = 0;
  while (at < input.size()) {
    // The data state is entered only with size_ above zero, so a run holds at least one byte and
    // the loop advances. A run ends at the chunk's end or the input's, whichever comes first.
    if (state_ == State::data) {
      // Data is taken a run at a time: only the framing is looked at bytewise.
      const std::size_t run =
          static_cast<std::size_t>(std::min<std::uint64_t>(size_, input.size() - at));
      if (!over_) body.append(input.data() + at, run);
      at += run;
      taken_ += run;
      size_ -= run;
      if (size_ == 0) state_ = State::data_cr;
      continue;
    }
    // The byte is counted before it is judged, so `used` includes the LF that completes the body,
    // or the byte that broke it.
    const Status status = take(input[at++]);
    if (status != Status::more) return {at, status};
  }
  return {at, Status::more};
}

bool ChunkedBody::in_trailers() const {
  return state_ == State::trailer_start || state_ == State::trailer_name ||
         state_ == State::trailer_value || state_ == State::trailer_lf || state_ == State::final_lf;
}

// The limit counts the line's own CR and LF: with a limit of 10, the eleventh byte fails. In the
// trailer section the count runs on across fields, so many short fields are bounded as one long
// one is.
ChunkedBody::Status ChunkedBody::take(char c) {
  // The CRLF after a chunk's data belongs to no line that is bounded.
  if (state_ != State::data_cr && state_ != State::data_lf && ++line_ > line_limit_)
    return fail(in_trailers() ? long_trailers : long_size_line);
  switch (state_) {
    case State::size: return take_size(c);
    case State::ext_quoted:
    case State::ext_quoted_pair: return take_quoted(c);
    case State::size_lf:
    case State::data_cr:
    case State::data_lf:
    case State::trailer_lf:
    case State::final_lf: return take_line_end(c);
    case State::trailer_start:
    case State::trailer_name:
    case State::trailer_value: return take_trailer(c);
    case State::data: return fail(bad_data_end);  // decode takes data in runs
    default: return take_extension(c);
  }
}

// Builds the size digit by digit: "1A" gives 1, then 1 * 16 + 10 = 26. The digit count is checked
// before multiplying, so size_ cannot overflow; leading zeros count as digits too. The first byte
// that is no digit ends the size, if there was one.
ChunkedBody::Status ChunkedBody::take_size(char c) {
  const int digit = hex_digit_value(c);
  if (digit < 0) return digits_ == 0 ? fail(bad_size) : take_after_item(c);
  if (digits_ == max_chunk_size_digits) return fail(bad_size);
  size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
  ++digits_;
  return Status::more;
}

ChunkedBody::Status ChunkedBody::take_extension(char c) {
  const bool token = is_token_char(c);
  switch (state_) {
    case State::ext_name_start:
      if (token) state_ = State::ext_name;
      return token || is_space(c) ? Status::more : fail(bad_extension);
    case State::ext_value_start:
      if (c == '"') {
        state_ = State::ext_quoted;
        return Status::more;
      }
      if (token) state_ = State::ext_token;
      return token || is_space(c) ? Status::more : fail(bad_extension);
    case State::ext_name:
    case State::ext_token:
      if (token) return Status::more;
      return take_after_item(c);
    // A name already followed by white space, a closed quoted string and a finished value take no
    // more token characters, only what may follow an item.
    default: return take_after_item(c);
  }
}

// After the size, an extension's name or its value: white space, then the
// next extension, a name's value, or (right after the item) the line's end.
ChunkedBody::Status ChunkedBody::take_after_item(char c) {
  // White space after the size leads to the same state as white space after a value, since only
  // another ";" may follow either. So "5 ;a=b" is taken, while "5 " followed by CR is malformed.
  const bool named = state_ == State::ext_name || state_ == State::ext_name_space;
  const bool spaced = state_ == State::ext_name_space || state_ == State::ext_value_space;
  const std::string_view fault = state_ == State::size ? bad_size : bad_extension;
  if (is_space(c)) {
    state_ = named ? State::ext_name_space : State::ext_value_space;
    return Status::more;
  }
  if (c == ';') {
    state_ = State::ext_name_start;
    return Status::more;
  }
  if (c == '=' && named) {
    state_ = State::ext_value_start;
    return Status::more;
  }
  if (c == '\r' && !spaced) {
    state_ = State::size_lf;
    return Status::more;
  }
  return fail(fault);
}

ChunkedBody::Status ChunkedBody::take_quoted(char c) {
  // The byte after a backslash is text whatever its meaning elsewhere, so an escaped quote does
  // not close the string.
  if (state_ == State::ext_quoted_pair) {
    state_ = State::ext_quoted;
    return is_text(c) ? Status::more : fail(open_quote);
  }
  if (c == '"') {
    state_ = State::ext_value_end;
  } else if (c == '\\') {
    state_ = State::ext_quoted_pair;
  } else if (!is_text(c)) {
    return fail(c == '\r' || c == '\n' ? open_quote : bad_extension);
  }
  return Status::more;
}

ChunkedBody::Status ChunkedBody::take_line_end(char c) {
  const bool cr = state_ == State::data_cr;
  if (c != (cr ? '\r' : '\n'))
    return fail(cr || state_ == State::data_lf ? bad_data_end : bad_line_end);
  switch (state_) {
    case State::size_lf: return end_size_line();
    case State::data_cr: state_ = State::data_lf; return Status::more;
    case State::data_lf:
      // Size, digit count and line count start afresh for the next chunk; taken_ and over_ are
      // kept, as they describe the whole body.
      state_ = State::size;
      size_ = 0;
      digits_ = 0;
      line_ = 0;
      return Status::more;
    case State::trailer_lf: state_ = State::trailer_start; return Status::more;
    default: return over_ ? Status::too_large : Status::done;  // the empty line that ends it
  }
}

ChunkedBody::Status ChunkedBody::end_size_line() {
  if (size_ == 0) {
    state_ = State::trailer_start;
    line_ = 0;
    return Status::more;
  }
  // Compared by subtraction, since adding a 64-bit size to taken_ could wrap. Chunks that do not
  // fit are refused here, so taken_ never passes ceiling_ and the difference cannot go below zero.
  if (size_ > ceiling_ - taken_) return Status::too_large;
  // A chunk that crosses the limit is dropped whole, and so is all data after it. With limits 100
  // and 50 and 90 bytes taken, a chunk of 20 sets over_; a following one of 41 exceeds the 40 left
  // and is refused. The min keeps the subtraction from wrapping once taken_ is past the limit.
  over_ = over_ || size_ > body_limit_ - std::min(taken_, body_limit_);
  state_ = State::data;
  return Status::more;
}

// A trailer field is a name, a colon and a value; a line that begins with
// white space (folded onto the one before) is no field.
ChunkedBody::Status ChunkedBody::take_trailer(char c) {
  switch (state_) {
    case State::trailer_start:
      if (c == '\r') {
        state_ = State::final_lf;
        return Status::more;
      }
      if (!is_token_char(c)) return fail(bad_trailer_name);
      state_ = State::trailer_name;
      return Status::more;
    // The colon must follow the name directly, and the name has at least one character because
    // trailer_start took it. The value may be empty.
    case State::trailer_name:
      if (c == ':') state_ = State::trailer_value;
      return c == ':' || is_token_char(c) ? Status::more : fail(bad_trailer_name);
    default:
      if (c == '\r') state_ = State::trailer_lf;
      return c == '\r' || is_text(c) ? Status::more : fail(bad_trailer_value);
  }
}

ChunkedBody::Status ChunkedBody::fail(std::string_view why) {
  fault_ = why;
  return Status::malformed;
}

}  // namespace wem::runtime
