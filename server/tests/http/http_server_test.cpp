#include "wem/runtime/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <sstream>
#include <thread>

#include "wem/runtime/blocking.hpp"
#include "wem/runtime/runtime.hpp"
#include "wem/runtime/switched_connection.hpp"
#include "wem/server/decode.hpp"
#include "wem/server/static_files.hpp"

namespace wem::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How much later than due an event may come on a busy machine: the bound of
// every wait, which a passing test never waits out.
constexpr auto slack = 10s;
constexpr int client_timeout_ms = std::chrono::milliseconds(slack).count();
// Small deadlines keep the tests of the server's deadlines fast.
constexpr auto short_deadline = 200ms;

// A blocking client on a raw socket; every read is bounded by a timeout.
class Client {
 public:
  // A `receive_buffer` of bytes, set before connecting, stops the kernel
  // from growing the buffer on its own: a client that never reads then
  // stalls the server's writes after a known amount, whatever the machine's
  // TCP settings allow.
  explicit Client(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval timeout{client_timeout_ms / 1000, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // Leaves without waiting for an answer: ends its stream (still reading,
  // so that the test sees what the server does next) or resets the
  // connection.
  enum class Leaving { end_of_stream, reset };
  void leave(Leaving how) {
    if (how == Leaving::end_of_stream) {
      ::shutdown(fd_, SHUT_WR);
      return;
    }
    const linger abort_on_close{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lowercase
    std::string body;
  };

  // Reads one response; the body by content-length unless `head`.
  std::optional<Response> read(bool head = false) {
    const auto end = fill_until("\r\n\r\n");
    if (!end) return std::nullopt;
    const std::string header = buffer_.substr(0, *end);
    buffer_.erase(0, *end + 4);
    Response response;
    response.status = std::stoi(header.substr(9, 3));
    std::size_t line = header.find("\r\n");
    while (line != std::string::npos) {
      const std::size_t next = header.find("\r\n", line + 2);
      const std::string field =
          header.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      const std::size_t colon = field.find(':');
      std::string name = field.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      response.headers[name] = field.substr(field.find_first_not_of(' ', colon + 1));
      line = next;
    }
    const auto length = response.headers.find("content-length");
    if (!head && length != response.headers.end()) {
      const std::size_t size = std::stoul(length->second);
      while (buffer_.size() < size) {
        if (!receive()) return std::nullopt;
      }
      response.body = buffer_.substr(0, size);
      buffer_.erase(0, size);
    }
    return response;
  }

  // Takes `bytes` more into what `read` parses; false when they do not
  // come within the client's timeout.
  bool take(std::size_t bytes) {
    const std::size_t wanted = buffer_.size() + bytes;
    while (buffer_.size() < wanted) {
      if (!receive()) return false;
    }
    return true;
  }

  // True when the server closed the connection (EOF or reset) with nothing
  // more to read; false when it is still open after the client's timeout.
  bool closed_by_peer() { return buffer_.empty() && !receive() && ended_; }

  // Whether something (bytes, or the end) arrives within `wait`, left unread.
  bool readable_within(std::chrono::milliseconds wait) {
    pollfd readable{fd_, POLLIN, 0};
    return ::poll(&readable, 1, static_cast<int>(wait.count())) > 0;
  }

  // Whether the server closes the connection within `wait`.
  bool closed_within(std::chrono::milliseconds wait) {
    return readable_within(wait) && closed_by_peer();
  }

  // Reads until the server closes the connection: how many bytes came, or
  // nothing when it is still open after the client's timeout.
  std::optional<std::size_t> read_to_end() {
    std::size_t total = buffer_.size();
    buffer_.clear();
    char chunk[65536];
    while (true) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return total;
      if (n < 0) return std::nullopt;
      total += static_cast<std::size_t>(n);
    }
  }

 private:
  std::optional<std::size_t> fill_until(std::string_view marker) {
    while (true) {
      const std::size_t at = buffer_.find(marker);
      if (at != std::string::npos) return at;
      if (!receive()) return std::nullopt;
    }
  }
  bool receive() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    ended_ = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;  // the last receive saw the end of the stream
  std::string buffer_;
};

std::string empty_lines(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += "\r\n";
  return lines;
}

Answer text(int status, std::string body) {
  return Answer{status, {{"content-type", "text/plain"}}, std::move(body)};
}

// A handler that waits on a timer far longer than any test, telling when
// it has begun to wait and how its wait ended.
class LongWait {
 public:
  runtime::Handler handler() {
    return [this](const runtime::Request&) -> asio::awaitable<Answer> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      begun_.release();
      auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lock(mutex_);
        last_error_ = error;
      }
      ended_.release();
      co_return text(200, "late");
    };
  }

  bool begun() { return begun_.try_acquire_for(slack); }
  // How the wait ended, unless it is still waiting.
  std::optional<boost::system::error_code> ended() {
    if (!ended_.try_acquire_for(slack)) return std::nullopt;
    std::lock_guard lock(mutex_);
    return last_error_;
  }

 private:
  std::counting_semaphore<> begun_{0};
  std::counting_semaphore<> ended_{0};
  std::mutex mutex_;
  boost::system::error_code last_error_;
};

// A client that leaves while its handler waits, by either way: the wait is
// cancelled at once and the connection ends without an answer. So it is when
// the first byte of a further request came before the leaving, with the
// request (and so read with it) or while the handler waited.
void expect_leaving_cancels_the_handler(std::uint16_t port, LongWait& long_wait) {
  struct Pipelined {
    const char* what;
    std::string with_the_request;
    std::string while_waiting;
  };
  for (const auto how : {Client::Leaving::end_of_stream, Client::Leaving::reset}) {
    for (const Pipelined& pipelined :
         {Pipelined{"nothing", "", ""}, Pipelined{"a byte with the request", "G", ""},
          Pipelined{"a byte while waiting", "", "G"}}) {
      SCOPED_TRACE(how == Client::Leaving::reset ? "reset" : "end of stream");
      SCOPED_TRACE(pipelined.what);
      Client client(port);
      ASSERT_TRUE(
          client.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n" + pipelined.with_the_request));
      ASSERT_TRUE(long_wait.begun());
      if (!pipelined.while_waiting.empty()) {
        ASSERT_TRUE(client.send(pipelined.while_waiting));
      }
      client.leave(how);
      EXPECT_EQ(long_wait.ended(), asio::error::operation_aborted);
      if (how == Client::Leaving::end_of_stream) {
        EXPECT_TRUE(client.closed_by_peer());
      }
    }
  }
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start(runtime::HttpServerLimits limits = {}, int threads = 2) {
    auto router = std::make_shared<runtime::Router>();
    router->route("/hello", "GET", [](const runtime::Request&) -> asio::awaitable<Answer> {
      co_return text(200, "hello");
    });
    router->route("/peer", "GET", [](const runtime::Request& request) -> asio::awaitable<Answer> {
      co_return text(200, request.peer_address);
    });
    router->route(
        "/echo", "POST",
        [this](const runtime::Request& request) -> asio::awaitable<Answer> {
          ++echo_calls_;
          if (request.body.status == BodyRead::Status::too_large) co_return too_large_answer();
          co_return text(200, request.body.body);
        },
        echo_limit);
    router->route("/slow", "GET", [this](const runtime::Request&) -> asio::awaitable<Answer> {
      slow_started.set_value();
      asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
      co_await timer.async_wait(asio::use_awaitable);
      co_return text(200, "slow");
    });
    router->route("/long", "GET", long_wait_.handler());
    // Answers once the test opens the gate.
    router->route("/gated", "GET", [this](const runtime::Request&) -> asio::awaitable<Answer> {
      auto opened = gate_.subscribe();
      gate_reached_.release();
      co_await opened.changed();
      co_return text(200, "gated");
    });
    router->route("/big", "GET", [](const runtime::Request&) -> asio::awaitable<Answer> {
      co_return text(200, std::string(big_size, 'b'));
    });
    // Takes the connection over and speaks its own protocol: a greeting that
    // names the answer's header, then the end.
    router->route("/switch", "GET", [](const runtime::Request&) -> asio::awaitable<Answer> {
      Answer answer{101, {{"x-layer", "kept"}}, "never written"};
      answer.switch_protocols =
          std::make_shared<const runtime::ProtocolSwitch>([](runtime::SwitchedConnection taken) {
            boost::system::error_code ignored;
            asio::write(taken.socket, asio::buffer("switched " + taken.headers.at(0).second),
                        ignored);
          });
      co_return answer;
    });
    router->service("/assets", directory_service(root_ / "assets"));
    // Refuses before the body what asks to be refused, like an access check.
    router->admit([](const runtime::Request& request) -> asio::awaitable<std::optional<Answer>> {
      if (request.header("x-refuse")) co_return text(403, "refused");
      co_return std::nullopt;
    });
    router->refuse([](int status, std::string_view reason) {
      return text(status, "unread: " + std::string(reason));
    });
    std::filesystem::create_directories(root_ / "assets");
    std::ofstream(root_ / "assets" / "app.js") << "let x;";
    std::ofstream(root_ / "secret") << "secret";

    auto bound = runtime::HttpServer::bind(io_, "127.0.0.1", 0, router, limits);
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    server_ = std::move(*bound);
    server_->start([this] { finished_.set_value(); });
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    port_ = server_->local_port();
  }

  static Answer too_large_answer() { return text(413, "too large"); }

  void TearDown() override {
    if (server_) server_->shutdown();
    if (finished_future_.valid()) finished_future_.wait_for(5s);
    io_.stop();
    for (auto& thread : threads_) thread.join();
    std::filesystem::remove_all(root_);
  }

  static constexpr std::size_t echo_limit = 16;
  // Far more than the socket buffers of both ends hold.
  static constexpr std::size_t big_size = 32 * 1024 * 1024;
  std::atomic<int> echo_calls_{0};
  std::promise<void> slow_started;
  LongWait long_wait_;
  std::promise<void> finished_;
  std::future<void> finished_future_ = finished_.get_future();
  asio::io_context io_;
  // After the context: a handler still waiting when the test ends is woken
  // onto a context that is still there.
  runtime::WatchSender<bool> gate_ = runtime::make_watch(false).first;
  std::binary_semaphore gate_reached_{0};
  std::unique_ptr<runtime::HttpServer> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::filesystem::path root_ = std::filesystem::temp_directory_path() /
                                ("wem-http-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(HttpServerTest, KeepAliveHeadAndPeerOnOneConnection) {
  start();
  Client client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(
      client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nHEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto get = client.read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello");
  auto head = client.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], "5");
  // No body bytes followed the HEAD answer: the next answer parses cleanly.
  ASSERT_TRUE(client.send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto peer = client.read();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->body, "127.0.0.1");
  EXPECT_TRUE(server_->local_address().starts_with("127.0.0.1:"));
}

TEST_F(HttpServerTest, WrongMethodAndUnknownPath) {
  start();
  Client client(port_);
  ASSERT_TRUE(client.send(
      "DELETE /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto wrong = client.read();
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->headers["allow"], "GET,HEAD");
  EXPECT_EQ(wrong->body, "");
  auto missing = client.read();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->headers["content-type"], "application/json");
  EXPECT_EQ(missing->body, R"({"error":"not found"})");
}

// A request refused before its body leaves that body unread: what it holds
// must never be served as a request of its own, so the connection closes.
// Without a body the connection stays usable.
TEST_F(HttpServerTest, RefusalBeforeTheBodyClosesTheConnection) {
  start();
  const std::string hidden = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
  for (const std::string& framing :
       {"Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
        "Transfer-Encoding: chunked\r\n\r\n" + std::to_string(hidden.size()) + "\r\n" + hidden +
            "\r\n0\r\n\r\n",
        "Content-Length: " + std::to_string(hidden.size()) + "\r\nExpect: 100-continue\r\n\r\n"}) {
    Client client(port_);
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n" + framing));
    auto refused = client.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, "refused");
    EXPECT_EQ(refused->headers["connection"], "close");
    client.send(hidden);  // what a client waiting for 100 Continue might still send
    EXPECT_TRUE(client.closed_by_peer());
  }
  EXPECT_EQ(echo_calls_.load(), 0);

  Client kept(port_);
  ASSERT_TRUE(kept.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n\r\n" +
                        std::string("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")));
  auto refused = kept.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->headers.count("connection"), 0u);
  auto served = kept.read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "hello");
}

TEST_F(HttpServerTest, ChunkedBodyIsReassembled) {
  start();
  Client client(port_);
  ASSERT_TRUE(
      client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "abcdefg");
}

// Whether the length is declared or only discovered while reading chunks,
// the client must read the refusal, and the connection then ends.
TEST_F(HttpServerTest, OversizedBodyReachesClientAs413ThenCloses) {
  start();
  const std::string big(echo_limit * 1000, 'x');
  const std::vector<std::string> requests{
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
          "\r\n\r\n" + big,
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
          std::string("3e80\r\n") + big + "\r\n0\r\n\r\n",
  };
  for (const auto& request : requests) {
    Client client(port_);
    ASSERT_TRUE(client.send(request));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    EXPECT_EQ(answer->body, "too large");
    EXPECT_EQ(answer->headers["connection"], "close");
    EXPECT_TRUE(client.closed_by_peer());
  }
}

TEST_F(HttpServerTest, ExpectContinueOnlyWhenTheBodyIsWanted) {
  start();
  {
    Client client(port_);
    ASSERT_TRUE(client.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    auto interim = client.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(client.send("ok"));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "ok");
  }
  {
    Client client(port_);
    ASSERT_TRUE(client.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99\r\nExpect: 100-continue\r\n\r\n"));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
  }
}

TEST_F(HttpServerTest, MalformedAndOversizedHeadersAreRefused) {
  runtime::HttpServerLimits limits;
  limits.header_limit = 1024;
  start(limits);
  const std::vector<std::pair<std::string, int>> cases{
      {"GARBAGE\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2048, 'a') + "\r\n\r\n", 431},
      {empty_lines(runtime::max_leading_empty_lines + 1) + "GET /hello HTTP/1.1\r\n\r\n", 400},
  };
  for (const auto& [request, status] : cases) {
    Client client(port_);
    ASSERT_TRUE(client.send(request));
    auto answer = client.read();
    ASSERT_TRUE(answer) << request;
    EXPECT_EQ(answer->status, status) << request;
    EXPECT_TRUE(client.closed_by_peer());
  }
  Client still_serving(port_);
  ASSERT_TRUE(still_serving.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = still_serving.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// What the server refuses before routing is answered by the router's
// refusal, with the reason.
TEST_F(HttpServerTest, HeadsRefusedBeforeRoutingAreAnsweredByTheRouter) {
  runtime::HttpServerLimits limits;
  limits.header_limit = 1024;
  start(limits);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"GET /hello HTTP/1.1\r\nHost x\r\n\r\n", "400 unread: malformed request"},
      {"GET /hello HTTP/1.1\r\nX-Big: " + std::string(2048, 'a') + "\r\n\r\n",
       "431 unread: request header larger than 1024 bytes"},
      {"GET /hello HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "400 unread: Transfer-Encoding must end with chunked"},
      {"POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400 unread: Transfer-Encoding in an HTTP/1.0 request"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", "400 unread: more than one Host"},
  };
  for (const auto& [request, expected] : cases) {
    Client client(port_);
    ASSERT_TRUE(client.send(request));
    auto answer = client.read();
    ASSERT_TRUE(answer) << request;
    EXPECT_TRUE((std::to_string(answer->status) + " " + answer->body).starts_with(expected))
        << answer->body;
    EXPECT_EQ(answer->headers["connection"], "close");
    EXPECT_TRUE(client.closed_by_peer());
  }
}

// Where a request ends is decided from its head alone: a Transfer-Encoding
// that does not end in chunked, or a length beside one, or one in HTTP/1.0
// (which has no chunked coding), and more than one Host line are refused,
// and what follows the head is never read as a request of its own. Chunked,
// in any case, is read as the body, and the connection goes on.
TEST_F(HttpServerTest, AnAmbiguousHeadIsRefusedAndNothingAfterItRuns) {
  start();
  const std::string hidden = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
  // Each head with the body it declares, before the hidden request.
  std::vector<std::string> refused;
  for (const std::string coding :
       {"identity", "xchunked", "chunked, identity", "gzip", "chunked\xf4"}) {
    refused.push_back("GET /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                      "\r\n\r\n");
  }
  for (const std::string coding : {"gzip", "chunked"}) {
    refused.push_back("GET /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                      "\r\nContent-Length: 3\r\n\r\nabc");
  }
  refused.push_back(
      "POST /echo HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n"
      "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
  refused.push_back("GET /hello HTTP/1.1\r\nHost: x\r\nHost: evil.example\r\n\r\n");
  for (const std::string& head : refused) {
    SCOPED_TRACE(head);
    Client client(port_);
    ASSERT_TRUE(client.send(head + hidden));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->headers["connection"], "close");
    EXPECT_TRUE(client.closed_by_peer());
  }
  EXPECT_EQ(echo_calls_.load(), 0);

  for (const std::string coding : {"chunked", "Chunked"}) {
    Client client(port_);
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                            "\r\n\r\n2\r\nok\r\n0\r\n\r\n" + hidden));
    for (const std::string body : {"ok", "hi"}) {
      auto answer = client.read();
      ASSERT_TRUE(answer) << coding;
      EXPECT_EQ(answer->body, body) << coding;
    }
  }
  EXPECT_EQ(echo_calls_.load(), 4);
}

TEST_F(HttpServerTest, StaticTraversalThroughTheWire) {
  start();
  Client client(port_);
  for (const char* path : {"/assets/../secret", "/assets/%2e%2e/secret", "/assets/..%2fsecret",
                           "/assets/%2E%2E%5Csecret"}) {
    ASSERT_TRUE(client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404) << path;
    EXPECT_EQ(answer->body, "") << path;
  }
  ASSERT_TRUE(client.send("GET /assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "let x;");
  EXPECT_EQ(answer->headers["content-type"], "text/javascript");
}

TEST_F(HttpServerTest, ShutdownClosesIdleAndFinishesInFlight) {
  start();
  Client idle(port_);
  ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read());
  Client busy(port_);
  ASSERT_TRUE(busy.send("GET /gated HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate_reached_.try_acquire_for(slack));

  server_->shutdown();
  // Closed while the busy one cannot be answered yet: the shutdown did not
  // wait for it.
  EXPECT_TRUE(idle.closed_by_peer());
  gate_.send(true);
  auto answer = busy.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "gated");
  EXPECT_EQ(answer->headers["connection"], "close");
  EXPECT_EQ(finished_future_.wait_for(slack), std::future_status::ready);
  EXPECT_FALSE(Client(port_).connected());
}

TEST_F(HttpServerTest, ShutdownIsBoundedForAStalledRequest) {
  runtime::HttpServerLimits limits;
  limits.shutdown_grace = 200ms;
  start(limits);
  Client stalled(port_);
  // The interim answer shows the server reads the body.
  ASSERT_TRUE(stalled.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = stalled.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(stalled.send("abc"));
  server_->shutdown();
  EXPECT_EQ(finished_future_.wait_for(slack), std::future_status::ready);
  EXPECT_TRUE(stalled.closed_by_peer());
}

TEST_F(HttpServerTest, AHeaderMustCompleteInTimeButIdleConnectionsMayWait) {
  runtime::HttpServerLimits limits;
  limits.header_timeout = 200ms;
  start(limits);
  Client idle(port_);
  Client trickling(port_);
  ASSERT_TRUE(trickling.send("GET /hello HTTP/1.1\r\nHost:"));
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(trickling.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, limits.header_timeout + slack);
  // The idle connection outlived the header timeout and still serves.
  ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = idle.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(HttpServerTest, ShutdownFinishesARequestWhoseHeaderHasBegun) {
  start();
  Client begun(port_);
  // Sent at once, so the server holds the second header's beginning by the
  // time the first request is answered.
  ASSERT_TRUE(begun.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\n"));
  ASSERT_TRUE(begun.read());
  server_->shutdown();
  ASSERT_TRUE(begun.send("Host: x\r\n\r\n"));
  auto answer = begun.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers["connection"], "close");
  EXPECT_EQ(finished_future_.wait_for(slack), std::future_status::ready);
}

TEST_F(HttpServerTest, AStalledBodyIsCutAfterTheGap) {
  runtime::HttpServerLimits limits;
  limits.body_idle_timeout = short_deadline;
  limits.body_timeout = 60s;  // so only the gap can end it
  start(limits);
  Client stalled(port_);
  const auto begun = Clock::now();
  ASSERT_TRUE(stalled.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(stalled.closed_by_peer());
  EXPECT_GE(Clock::now() - begun, short_deadline);
}

TEST_F(HttpServerTest, AnEndlessChunkedBodyIsCutByTheWholeBodyTime) {
  runtime::HttpServerLimits limits;
  limits.body_idle_timeout = slack;  // so only the whole body's time can end it
  limits.body_timeout = 500ms;
  start(limits);
  Client endless(port_);
  const auto begun = Clock::now();
  ASSERT_TRUE(endless.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // One byte every 250 ms: the route's limit is reached only after 4 s,
  // long after the body's time.
  bool closed = false;
  for (std::size_t sent = 0; !closed && sent < echo_limit; ++sent) {
    ASSERT_TRUE(endless.send("1\r\nx\r\n"));
    closed = endless.closed_within(250ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - begun, limits.body_timeout);
}

TEST_F(HttpServerTest, AnIdleConnectionIsClosedAfterTheIdleTimeout) {
  runtime::HttpServerLimits limits;
  limits.idle_timeout = short_deadline;
  start(limits);
  const auto begun = Clock::now();
  Client fresh(port_);
  Client kept_alive(port_);
  ASSERT_TRUE(kept_alive.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(kept_alive.read());
  EXPECT_TRUE(fresh.closed_by_peer());
  EXPECT_TRUE(kept_alive.closed_by_peer());
  EXPECT_GE(Clock::now() - begun, short_deadline);
}

// Timed on the server's side: a shutdown whose grace outlasts the test
// finishes once the connection has ended, not merely its socket.
TEST_F(HttpServerTest, AClientThatNeverReadsIsCutAfterTheWriteDeadline) {
  runtime::HttpServerLimits limits;
  limits.write_idle_timeout = short_deadline;
  limits.shutdown_grace = 1h;
  start(limits);
  Client stuck(port_, 64 * 1024);
  const auto begun = Clock::now();  // before the answer's last progress
  ASSERT_TRUE(stuck.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Once the answer has begun the connection is no longer idle, and the
  // shutdown leaves it to its write.
  ASSERT_TRUE(stuck.readable_within(slack));
  server_->shutdown();
  ASSERT_EQ(finished_future_.wait_for(short_deadline + slack), std::future_status::ready);
  EXPECT_GE(Clock::now() - begun, short_deadline);
  const auto received = stuck.read_to_end();
  ASSERT_TRUE(received);
  EXPECT_LT(*received, big_size);
}

// The other side of the write deadline: a client that reads its answer a
// little at a time, but within every write timeout, keeps its connection
// however long the answer takes, although the server finds no room to write
// for longer than that: the kernel lets it write again only once a good part
// of its send buffer is free. (The client's kernel tells the server of the
// room it has again only once enough of it is free: so it takes 64 KiB at a
// time.)
TEST_F(HttpServerTest, AClientThatReadsSlowlyButSteadilyGetsTheWholeAnswer) {
  runtime::HttpServerLimits limits;
  // Long enough that a reader five times as fast stays within it on a busy,
  // sanitized machine (a 1 s timeout read every 333 ms was cut there).
  limits.write_idle_timeout = 2s;
  start(limits);
  Client slow(port_, 64 * 1024);
  ASSERT_TRUE(slow.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // 64 KiB at a time, several times within each timeout, for several timeouts.
  const auto slow_until = Clock::now() + 3 * limits.write_idle_timeout;
  while (Clock::now() < slow_until) {
    ASSERT_TRUE(slow.take(64 * 1024));
    std::this_thread::sleep_for(limits.write_idle_timeout / 5);
  }
  const auto response = slow.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body.size(), big_size);
}

// A client may read its answer before the server has gone back to waiting
// on that connection; until then the connection is not idle and a new one
// is refused. So a client that expects room tries again for a while: a
// connection that got an answer to `request`, or none.
std::unique_ptr<Client> connect_when_room(std::uint16_t port, const std::string& request) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto client = std::make_unique<Client>(port);
    if (client->send(request) && client->read()) return client;
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

// Served by one thread, the server has put the oldest connection back to
// idle before it reads the newer one's request: whichever idle first, the
// oldest is idle when the newest comes.
TEST_F(HttpServerTest, AtTheConnectionBoundTheOldestIdleMakesRoom) {
  runtime::HttpServerLimits limits;
  limits.max_connections = 2;
  start(limits, 1);
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  Client oldest(port_);
  Client newer(port_);
  for (Client* client : {&oldest, &newer}) {
    ASSERT_TRUE(client->send(hello));
    ASSERT_TRUE(client->read());
  }
  std::unique_ptr<Client> newest_client = connect_when_room(port_, hello);
  ASSERT_TRUE(newest_client);
  Client& newest = *newest_client;
  EXPECT_TRUE(oldest.closed_by_peer());

  // Both open connections are inside a request (the interim answer shows
  // the server holds its head): a new connection is closed at once.
  for (Client* client : {&newer, &newest}) {
    ASSERT_TRUE(client->send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    auto interim = client->read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
  }
  Client refused(port_);
  EXPECT_TRUE(refused.closed_by_peer());
  // The requests in progress were not cut; once they are answered their
  // connections are idle again and make room.
  for (Client* client : {&newer, &newest}) {
    ASSERT_TRUE(client->send("ok"));
    auto answer = client->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "ok");
  }
  EXPECT_TRUE(connect_when_room(port_, hello));
}

// A request whose framing is broken is malformed: the server answers it 400
// itself once the byte that breaks it has come (well before any deadline:
// the client's wait is shorter), closes the connection, and runs no handler,
// for it or for a request sent after it.
TEST_F(HttpServerTest, AMalformedRequestIsRefusedAtOnceAndNoHandlerRuns) {
  start();
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string sent;  // up to the byte that makes the request malformed
    std::string rest;  // what the client would send after it
  };
  const std::string hello = "\r\nhello\r\n0\r\n\r\n";
  const std::vector<Case> cases{
      {"size not hexadecimal", chunked + "z", "z" + hello},
      {"size with a 0x prefix", chunked + "0x", "5" + hello},
      {"size with a sign", chunked + "+", "5" + hello},
      {"white space before the size", chunked + " ", "5" + hello},
      {"size with a separator", chunked + "0_", "5" + hello},
      {"size of 17 digits", chunked + "1" + std::string(16, '0'), hello},
      {"CR not followed by LF", chunked + "5\r\r", ";ABCD\r\nhello\r\n0\r\n\r\n"},
      {"data longer than its size", chunked + "5\r\nhelloX", "\r\n0\r\n\r\n"},
      {"CR after data without LF", chunked + "5\r\nhello\rX", "\n0\r\n\r\n"},
      {"control byte in an extension name", chunked + "5;a\x01", "=b" + hello},
      {"control byte in an extension value", chunked + "5;a=b\x7f", hello},
      {"bad trailer name", chunked + "0\r\nBad ", "Name: x\r\n\r\n"},
      {"unterminated quoted string", chunked + "5;a=\"b\r", "\nhello\r\n0\r\n\r\n"},
      {"obs-fold", "POST /echo HTTP/1.1\r\nHost: x\r\nFoo: bar\r\n ", "Content-Length: 38\r\n\r\n"},
      {"negative size", chunked + "-", "1" + hello},
      {"bare LF after the size", chunked + "5\n", "hello" + hello},
      {"white space before the line's end", chunked + "5 \r", hello},
      {"extension without a name", chunked + "5;=", "b" + hello},
      {"extension value not a token", chunked + "5;a=b,", "c" + hello},
      {"unterminated quoted string in the last chunk", chunked + "0;a=\"b\r", "\n\r\n"},
      {"trailer without a name", chunked + "0\r\n:", " x\r\n\r\n"},
      {"folded trailer", chunked + "0\r\nA: b\r\n ", "c\r\n\r\n"},
      {"control byte in a trailer value", chunked + "0\r\nA: b\x01", "\r\n\r\n"},
      {"bare LF ending the trailers", chunked + "0\r\n\n", ""},
      {"obs-fold with a tab", "POST /echo HTTP/1.1\r\nHost: x\r\nFoo: bar\r\n\t", "x\r\n\r\n"},
      {"white space before the first field", "POST /echo HTTP/1.1\r\n ", "Host: x\r\n\r\n"},
  };
  const std::string next = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port_);
    ASSERT_TRUE(client.send(c.sent));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_TRUE(answer->body.starts_with("unread: malformed ")) << answer->body;
    EXPECT_EQ(answer->headers["connection"], "close");
    client.send(c.rest + next);  // the server may have closed already
    EXPECT_TRUE(client.closed_by_peer());
  }
  EXPECT_EQ(echo_calls_.load(), 0);
}

// What the chunked coding allows reaches the handler whole, and the request
// after it on the connection is read from where the body ends.
TEST_F(HttpServerTest, AWellFormedChunkedBodyReachesTheHandler) {
  start();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"3;a=b\r\nabc\r\n0\r\n\r\n", "abc"},
      {"3 ; a = b ;c\t;d=\"\"\r\nabc\r\n0\r\n\r\n", "abc"},
      {"3;a=\"b\\\"c; d\\\\\"\r\nabc\r\n0;end=\"\xc3\xa9\"\r\n\r\n", "abc"},
      {"00A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"000000000000000f\r\nabcdefghijklmno\r\n0\r\n\r\n", "abcdefghijklmno"},
      {"2\r\nab\r\n1\r\nc\r\n0\r\nX-Sum: 1\r\nY:\t\"q\" z \r\n\r\n", "abc"},
  };
  for (const auto& [body, echoed] : cases) {
    SCOPED_TRACE(body);
    Client client(port_);
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            body + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, echoed);
    auto after = client.read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "hello");
  }
}

TEST_F(HttpServerTest, AnEndlessChunkSizeLineIsRefusedNotBuffered) {
  start();
  Client client(port_);
  ASSERT_TRUE(
      client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;"));
  // Far more than a header may hold, and no end of the line in sight.
  const std::string extension(runtime::default_header_limit, 'a');
  for (int i = 0; i < 4; ++i) {
    if (!client.send(extension)) break;  // the server may have answered and closed already
  }
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "unread: malformed chunked body: chunk size line too long");
  EXPECT_EQ(echo_calls_.load(), 0);
}

TEST_F(HttpServerTest, EmptyLinesBeforeARequestLineAreIgnored) {
  start();
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  Client client(port_);
  ASSERT_TRUE(client.send("\r\n" + hello + empty_lines(runtime::max_leading_empty_lines) + hello));
  for (int i = 0; i < 2; ++i) {
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  // After a body, and with the empty line split between reads.
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok\r"));
  auto echoed = client.read();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "ok");
  std::this_thread::sleep_for(50ms);  // let the server read the lone CR
  ASSERT_TRUE(client.send("\n" + hello));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// The server ends a connection whose client left once its handler returns;
// a shutdown then finds nothing to wait for.
TEST_F(HttpServerTest, AClientThatLeavesCancelsItsHandlerAndGetsNoAnswer) {
  start();
  expect_leaving_cancels_the_handler(port_, long_wait_);
  server_->shutdown();
  EXPECT_EQ(finished_future_.wait_for(slack), std::future_status::ready);
}

// The bytes of a request sent while the previous one is being answered are
// not taken for a client that left, and are read in turn.
TEST_F(HttpServerTest, ARequestPipelinedDuringASlowHandlerIsAnswered) {
  start();
  Client client(port_);
  ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(slow_started.get_future().wait_for(slack), std::future_status::ready);
  ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* body : {"slow", "hello"}) {
    auto answer = client.read();
    ASSERT_TRUE(answer) << body;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, body);
  }
}

// On a Runtime the listener hands the connections to the workers in turn. A
// handler that awaits blocking work resumes on its connection's worker; the
// connection bound and shutdown reach connections on every worker.
TEST(HttpServerOnWorkersTest, ConnectionsArePinnedToTheWorkersInTurn) {
  constexpr std::size_t worker_count = 4;
  runtime::RuntimeOptions options;
  options.worker_threads = worker_count;
  runtime::Runtime rt(options);
  rt.start();
  auto router = std::make_shared<runtime::Router>();
  router->route("/where", "GET", [](const runtime::Request&) -> asio::awaitable<Answer> {
    const auto home = std::this_thread::get_id();
    auto pool_thread = co_await runtime::blocking([] { return std::this_thread::get_id(); });
    const bool back_home =
        pool_thread && *pool_thread != home && std::this_thread::get_id() == home;
    std::ostringstream where;
    where << home << (back_home ? " home" : " away");
    co_return text(200, where.str());
  });
  runtime::HttpServerLimits limits;
  limits.max_connections = worker_count;
  auto bound = runtime::HttpServer::bind(rt, "127.0.0.1", 0, router, limits);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  auto& server = **bound;
  std::promise<void> finished;
  server.start([&finished] { finished.set_value(); });

  const std::string where = "GET /where HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Client>> clients;
  std::set<std::string> answers;
  for (std::size_t i = 0; i < worker_count; ++i) {
    clients.push_back(std::make_unique<Client>(server.local_port()));
    ASSERT_TRUE(clients.back()->send(where));
    auto answer = clients.back()->read();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->body.ends_with(" home")) << answer->body;
    answers.insert(answer->body);
  }
  EXPECT_EQ(answers.size(), worker_count);

  Client newcomer(server.local_port());
  ASSERT_TRUE(newcomer.send(where));
  ASSERT_TRUE(newcomer.read());
  EXPECT_TRUE(clients.front()->closed_by_peer());

  server.shutdown();
  EXPECT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);
  for (std::size_t i = 1; i < worker_count; ++i) EXPECT_TRUE(clients[i]->closed_by_peer()) << i;
  EXPECT_TRUE(newcomer.closed_by_peer());
}

TEST_F(HttpServerTest, AProtocolSwitchTakesTheConnectionWithNothingWritten) {
  start();
  Client client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /switch HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The greeting alone, then the end: no HTTP answer came before it.
  EXPECT_EQ(client.read_to_end(), std::string_view("switched kept").size());
}

TEST(HttpServerOnWorkersTest, AClientThatLeavesCancelsItsHandlerOnItsWorker) {
  LongWait long_wait;  // outlives the workers that run its handler
  runtime::RuntimeOptions options;
  options.worker_threads = 2;
  runtime::Runtime rt(options);
  rt.start();
  auto router = std::make_shared<runtime::Router>();
  router->route("/long", "GET", long_wait.handler());
  auto bound = runtime::HttpServer::bind(rt, "127.0.0.1", 0, router);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  auto& server = **bound;
  std::promise<void> finished;
  server.start([&finished] { finished.set_value(); });

  expect_leaving_cancels_the_handler(server.local_port(), long_wait);
  server.shutdown();
  EXPECT_EQ(finished.get_future().wait_for(slack), std::future_status::ready);
}

}  // namespace
}  // namespace wem::server
