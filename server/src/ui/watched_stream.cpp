#include "wem/server/watched_stream.hpp"

#include <algorithm>

namespace wem::server {
namespace {

constexpr std::uint8_t opcode_bits = 0x0f;
constexpr std::uint8_t mask_bit = 0x80;
constexpr std::uint8_t length_bits = 0x7f;
// Opcodes up to this one are data frames: continuation, text, binary and the
// reserved ones the WebSocket layer refuses.
constexpr std::uint8_t last_data_opcode = 0x7;
constexpr std::uint8_t continuation_opcode = 0x0;
constexpr std::uint8_t length_16 = 126;
constexpr std::uint8_t length_64 = 127;
constexpr std::size_t mask_bytes = 4;

// The length of a header whose first two bytes are in `header`.
std::size_t header_size(const std::uint8_t* header) {
  const std::uint8_t length = header[1] & length_bits;
  const std::size_t extended = length == length_16 ? 2 : length == length_64 ? 8 : 0;
  return 2 + extended + ((header[1] & mask_bit) != 0 ? mask_bytes : 0);
}

// The payload length a whole header declares.
std::uint64_t declared_length(const std::uint8_t* header) {
  const std::uint8_t length = header[1] & length_bits;
  if (length < length_16) return length;
  const std::size_t bytes = length == length_16 ? 2 : 8;
  std::uint64_t declared = 0;
  for (std::size_t i = 0; i < bytes; ++i) declared = (declared << 8) | header[2 + i];
  return declared;
}

}  // namespace

bool FrameHeaderWatch::see(const std::uint8_t* bytes, std::size_t size) {
  while (size > 0 && !exceeded_) {
    if (payload_left_ > 0) {
      const std::uint64_t passed = std::min<std::uint64_t>(payload_left_, size);
      payload_left_ -= passed;
      bytes += passed;
      size -= static_cast<std::size_t>(passed);
      continue;
    }
    header_[have_++] = *bytes++;
    --size;
    if (have_ >= 2 && have_ == header_size(header_.data())) end_header();
  }
  return exceeded_;
}

void FrameHeaderWatch::end_header() {
  have_ = 0;
  payload_left_ = declared_length(header_.data());
  const std::uint8_t opcode = header_[0] & opcode_bits;
  if (opcode > last_data_opcode) return;
  if (opcode != continuation_opcode) message_bytes_ = 0;
  // Compared before adding, so that no declared length can overflow the sum.
  exceeded_ = payload_left_ > bound_ || message_bytes_ > bound_ - payload_left_;
  message_bytes_ += payload_left_;
}

void teardown(boost::beast::role_type role, WatchedStream& stream,
              boost::system::error_code& error) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), error);
}

}  // namespace wem::server
