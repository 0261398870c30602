// A minimal blocking HTTP/1.1 client over loopback for the producer's tests:
// raw sockets, so the tests see exactly the bytes the server sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wem::producer::testing {

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lowercase
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// A connected socket, closed on destruction; -1 when the connect failed.
class Connection {
 public:
  explicit Connection(std::uint16_t port, int receive_timeout_seconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{receive_timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response; `head` is true for an answer to HEAD (no body even
  // though Content-Length is set).
  std::optional<Response> read_response(bool head = false) {
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    const std::size_t end = buffer_.find("\r\n\r\n");
    const std::string header_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    Response response;
    std::size_t line_end = header_text.find("\r\n");
    const std::string status_line = header_text.substr(0, line_end);
    response.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = header_text.find("\r\n", start);
      const std::string line = header_text.substr(start, line_end - start);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      response.headers[name] = value;
    }
    std::size_t length = 0;
    if (auto declared = response.header("content-length")) length = std::stoul(*declared);
    if (head) length = 0;
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    response.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return response;
  }

  std::optional<Response> request(std::string_view method, std::string_view target) {
    std::string text =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (!send_all(text)) return std::nullopt;
    return read_response(method == "HEAD");
  }

  // Whether bytes (or the end) arrive within `seconds`, left unread.
  bool readable_within(int seconds) {
    pollfd readable{fd_, POLLIN, 0};
    return ::poll(&readable, 1, seconds * 1000) > 0;
  }

  // True when the peer has closed the connection (a read returns 0).
  bool closed_by_peer() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection.
inline std::optional<Response> fetch(std::uint16_t port, std::string_view method,
                                     std::string_view target) {
  Connection connection(port);
  if (!connection.ok()) return std::nullopt;
  return connection.request(method, target);
}

}  // namespace wem::producer::testing
