// Test helpers: canned HTTP answers and a blocking loopback responder that
// answers each request with what a callback gives for its target.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wem::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr char tls_handshake_record = 0x16;

inline std::string ok_response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string chunked_response(const std::string& body, std::size_t chunk) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    const std::string piece = body.substr(i, chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A blocking loopback responder: each connection is served on its own thread,
// request after request, with the answer `respond` gives for the request's
// target. Empty answers close the connection without replying.
class Responder {
 public:
  using Respond = std::function<std::string(const std::string& target)>;

  explicit Responder(Respond respond)
      : respond_(std::move(respond)),
        acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~Responder() {
    stopping_ = true;
    boost::system::error_code ignored;
    // Wake the blocking accept with a throwaway connection.
    tcp::socket poke(context_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    accept_thread_.join();
    // No thread is added any more; join without the lock, which the
    // connection threads take to log their requests.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ignored);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::string base() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int accepted() const { return accepted_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(context_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) return;
      ++accepted_;
      std::lock_guard lock(mutex_);
      sockets_.push_back(socket);
      threads_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  void serve(tcp::socket& socket) {
    boost::system::error_code ec;
    char first = 0;
    socket.receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
    if (!ec && first == tls_handshake_record) {
      // Answer a TLS hello in plain text, as a misconfigured source would.
      asio::write(socket, asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\n\r\n")), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    asio::streambuf in;
    for (;;) {
      const std::size_t n = asio::read_until(socket, in, "\r\n\r\n", ec);
      if (ec) return;
      std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
      in.consume(n);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      const auto start = head.find(' ') + 1;
      const std::string target = head.substr(start, head.find(' ', start) - start);
      const std::string answer = respond_(target);
      if (answer.empty() || stopping_) {
        socket.shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      asio::write(socket, asio::buffer(answer), ec);
      if (ec) return;
    }
  }

  Respond respond_;
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
};

}  // namespace wem::testing
