// The TCP stream under the UI connection's WebSocket layer, with a watch
// over the frame headers the client sends. The WebSocket layer learns a
// frame's length from its header but only reports the frame once payload
// arrives, which a client may never send; the watch reads the same headers
// on their way in, so a frame or message that declares more than the bound
// is known as soon as its header is.
//
// Only data frames count: the WebSocket layer refuses a control frame over
// its own, far smaller, bound at once.
//
// Thread-safety: like the stream it wraps, used on one executor at a time.
#pragma once

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace wem::server {

// Follows the frames of a client's bytes, header by header.
class FrameHeaderWatch {
 public:
  // The most a frame header takes: two bytes, a 64-bit length and a mask.
  static constexpr std::size_t max_header_bytes = 14;

  explicit FrameHeaderWatch(std::uint64_t bound) : bound_(bound) {}

  // Takes `size` more bytes of what the client sent; true once a data frame,
  // or the message it belongs to, has declared more than the bound.
  bool see(const std::uint8_t* bytes, std::size_t size);
  bool exceeded() const { return exceeded_; }

 private:
  void end_header();

  std::uint64_t bound_;
  std::array<std::uint8_t, max_header_bytes> header_{};
  std::size_t have_ = 0;             // bytes of the current header gathered
  std::uint64_t payload_left_ = 0;   // of the current frame, still to pass
  std::uint64_t message_bytes_ = 0;  // declared by the current message's frames
  bool exceeded_ = false;
};

class WatchedStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  explicit WatchedStream(boost::beast::tcp_stream stream) : stream_(std::move(stream)) {}

  // Calls `exceeded` once, inside the read that brings a header declaring
  // more than `bound` and before the WebSocket layer sees it.
  void watch(std::uint64_t bound, std::function<void()> exceeded) {
    watch_ = FrameHeaderWatch(bound);
    on_exceeded_ = std::move(exceeded);
  }

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  boost::beast::tcp_stream& next_layer() noexcept { return stream_; }
  const boost::beast::tcp_stream& next_layer() const noexcept { return stream_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Read<MutableBuffers>{*this, buffers}, token, stream_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // One read of the stream beneath, whose bytes pass the watch.
  template <class MutableBuffers>
  struct Read {
    WatchedStream& stream;
    MutableBuffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code error = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        stream.stream_.async_read_some(buffers, std::move(self));
        return;
      }
      if (!error) stream.see(boost::beast::buffers_prefix(n, buffers));
      self.complete(error, n);
    }
  };

  template <class Buffers>
  void see(const Buffers& read) {
    if (!on_exceeded_ || watch_.exceeded()) return;
    for (const auto buffer : boost::beast::buffers_range_ref(read)) {
      if (watch_.see(static_cast<const std::uint8_t*>(buffer.data()), buffer.size())) {
        on_exceeded_();
        return;
      }
    }
  }

  boost::beast::tcp_stream stream_;
  FrameHeaderWatch watch_{0};
  std::function<void()> on_exceeded_;
};

// The closing handshake's end, done by the stream beneath.
void teardown(boost::beast::role_type role, WatchedStream& stream,
              boost::system::error_code& error);

template <class Handler>
void async_teardown(boost::beast::role_type role, WatchedStream& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace wem::server
