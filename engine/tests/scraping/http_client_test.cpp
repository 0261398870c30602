/*
 * Runs HttpClient against servers on loopback and checks the body, the kind of error and the state
 * of the connection pool. The fixture holds one io_context and one client; its get hands the
 * client's coroutine to run, which drives the context on the test's own thread until the request
 * has ended, so that tests read as plain calls. Tests of cancellation and of several threads spawn
 * on the context themselves. Servers answer from other threads, mostly through Responder, while
 * the TLS test builds its own with certificates made on the spot.
 */
#include "scraping/http_client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_responder.hpp"
#include "wem/core/snapshots.hpp"

namespace wem {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace wem::testing;

// 256 KiB. The servers below that declare 262145 bytes are one byte over it.
constexpr std::uint64_t descriptor_budget = 262144;
// The deadline of a request whose timing a test does not judge, as the other timing tests' slack:
// only a machine far busier than any CI one reaches it.
constexpr auto slack = 10s;

const std::string descriptor_json =
    R"({"protocol_version":1,"source_session_id":"sess_1","project":"p","experiment":"e",)"
    R"("run_id":"run_1","attempt_id":"att_1","role":"trainer","rank":0,"node_id":null,)"
    R"("pid":null,"labels":{},"schema_version":1})";

class HttpClientTest : public ::testing::Test {
 protected:
  // Turns a coroutine into a blocking call and may be used many times in one test.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(context_, std::move(op), [&](std::exception_ptr e, T value) {
      // Thrown from a handler, the exception leaves context_.run() and so reaches the test.
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(value));
    });
    // A context that has run out of work stays stopped. Without the restart, a second call would
    // return at once and find no result.
    context_.restart();
    context_.run();
    return std::move(*out);
  }

  EngineResult<std::string> get(const std::string& url, std::uint64_t budget,
                                std::chrono::milliseconds timeout = slack) {
    return run(client_->get(url, timeout, budget));
  }

  // Declared first so that it outlives the client's pooled connections.
  asio::io_context context_;
  // Created without a certificate, the client trusts just its built-in roots, which the TLS test
  // relies on.
  std::shared_ptr<HttpClient> client_ = HttpClient::create().value();
};

TEST_F(HttpClientTest, ReadsJsonUnderPathPrefixAndSendsOnlyHost) {
  // Any other target gets a 404, so a prefix joined wrongly fails the read.
  Responder server([](const std::string& target) {
    return target == "/prefix/v1/snapshots/descriptor"
               ? ok_response(descriptor_json)
               : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  auto got = run(get_json<SnapshotDescriptor>(
      *client_, server.base() + "/prefix", "/v1/snapshots/descriptor", slack, descriptor_budget));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->run_id, "run_1");
  EXPECT_EQ(got->role, "trainer");

  // What follows the scheme is host and port together, just as the Host header must give them.
  auto port = server.base().substr(std::string("http://").size());
  // The whole request head is compared, so a single extra header would fail here.
  EXPECT_EQ(server.requests().at(0),
            "GET /prefix/v1/snapshots/descriptor HTTP/1.1\r\nHost: " + port + "\r\n\r\n");
}

TEST_F(HttpClientTest, FailuresMapToTheirErrorKinds) {
  Responder server([](const std::string& target) -> std::string {
    if (target == "/missing") return "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";
    // Declares one byte too many and then sends nothing: reading would hang.
    if (target == "/declared-over") return "HTTP/1.1 200 OK\r\nContent-Length: 262145\r\n\r\n";
    // The status is reported before the size: this answer is over the budget too, but must come
    // out as HTTP 500.
    if (target == "/error-declared-over")
      return "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 262145\r\n\r\n";
    if (target == "/not-json") return ok_response("{\"protocol_version\":");
    // An empty answer closes the connection without a response, which is what "/closed" gets.
    return "";
  });
  struct Case {
    std::string path;
    bool is_http;  // else invalid input
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/missing", true, "HTTP status 404 Not Found"},
      {"/error-declared-over", true, "HTTP status 500"},
      {"/declared-over", false, "snapshot response exceeds byte budget"},
      {"/closed", true, "reading the response header failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = get(server.base() + c.path, descriptor_budget);
    ASSERT_FALSE(got);
    if (c.is_http) {
      ASSERT_TRUE(got.error().is<EngineError::Http>()) << got.error().to_string();
    } else {
      ASSERT_TRUE(got.error().is<EngineError::InvalidInput>()) << got.error().to_string();
    }
    EXPECT_NE(got.error().to_string().find(c.text), std::string::npos) << got.error().to_string();
  }

  // get would return this text as it is; the cut-off JSON only fails when get_json parses it.
  auto bad_json = run(
      get_json<SnapshotDescriptor>(*client_, server.base(), "/not-json", slack, descriptor_budget));
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().is<EngineError::Json>()) << bad_json.error().to_string();

  // An https request to a plain-text server fails in the handshake.
  auto https_url = "https" + server.base().substr(4) + "/missing";
  auto tls = get(https_url, descriptor_budget);
  ASSERT_FALSE(tls);
  ASSERT_TRUE(tls.error().is<EngineError::Http>());
  EXPECT_NE(tls.error().to_string().find("TLS handshake failed"), std::string::npos)
      << tls.error().to_string();

  // Text that is no URL and a scheme the client does not speak are both HTTP errors, not invalid
  // input.
  for (const std::string url : {"not a url", "ftp://127.0.0.1/x"}) {
    auto got = get(url, descriptor_budget);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<EngineError::Http>()) << url;
  }
}

// A chunked answer declares no length up front, so the budget can only be applied as the pieces
// arrive.
TEST_F(HttpClientTest, ChunkedBodyIsBudgetedWhileReading) {
  const std::string body(100, 'x');
  Responder server([&](const std::string&) { return chunked_response(body, 7); });
  // A budget of exactly the body's 100 bytes is enough; 99, below, is one too few.
  for (std::uint64_t budget : {100, 1000}) {
    auto got = get(server.base() + "/page", budget);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, body);
  }
  auto over = get(server.base() + "/page", 99);
  ASSERT_FALSE(over);
  ASSERT_TRUE(over.error().is<EngineError::InvalidInput>()) << over.error().to_string();
  EXPECT_EQ(over.error().get_if<EngineError::InvalidInput>()->message, budget_exceeded_text);
}

TEST_F(HttpClientTest, DeadlineCoversTheWholeExchange) {
  Responder server([](const std::string&) {
    // Header at once, body never: the deadline must cover the body too.
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = get(server.base() + "/slow", descriptor_budget, 200ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().is<EngineError::Http>()) << got.error().to_string();
  EXPECT_NE(got.error().to_string().find("timed out after 200 ms"), std::string::npos)
      << got.error().to_string();
  // The lower bound allows for a little timer inaccuracy. The upper one is far below the 10 s of
  // slack, so it was the 200 ms that ended the request.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 1500ms);
  // Half of the body is still outstanding on this connection. Back in the pool, it would mix that
  // rest into the next answer.
  EXPECT_EQ(client_->idle_connection_count(), 0u);
}

TEST_F(HttpClientTest, CancellingTheCallerAbandonsTheRequestAtOnce) {
  Responder server([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  });
  // Declared before the request is spawned, as the slot bound to the handler belongs to it and
  // must live until the context has run.
  asio::cancellation_signal stop;
  std::exception_ptr ended;
  bool done = false;
  asio::co_spawn(context_, client_->get(server.base() + "/slow", slack, 100),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, auto) {
                   ended = e;
                   done = true;
                 }));
  // Gives the request time to get its header and start waiting for a body that never comes.
  asio::steady_timer later(context_, 100ms);
  later.async_wait(
      [&](const boost::system::error_code&) { stop.emit(asio::cancellation_type::terminal); });
  const auto start = std::chrono::steady_clock::now();
  context_.run();
  ASSERT_TRUE(done);
  // The deadline is 10 s away, so only the cancellation can have ended the request this early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  ASSERT_TRUE(ended);
  // Cancelling ends the coroutine by an exception, unlike a passed deadline, which comes back as
  // an error in the result.
  try {
    std::rethrow_exception(ended);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

// A self-signed certificate for one IP address (`san`, e.g. "IP:127.0.0.1"),
// as PEM, with its key.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// The OpenSSL objects live only inside this function; the caller gets plain strings and has
// nothing to free.
TestCertificate make_certificate(const char* san_text) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero, so 2 stands for X.509 version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago for the next hour, so that the certificate is in force from its first
  // use.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same and the certificate is signed with its own key, which lets it
  // act as its own root.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, const_cast<char*>(san_text));
  X509_add_ext(cert, san, -1);
  // X509_add_ext has added a copy, so this one is still ours to free.
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers every field set above.
  X509_sign(cert, key, EVP_sha256());
  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied out before it is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  };
  TestCertificate out{to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }), to_pem([&](BIO* b) {
                        PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                      })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The client trusts only its roots and checks the name it connected to: a
// certificate outside the built-in set is refused, the same certificate
// passes once it is a root, and still fails for a name it does not carry.
TEST_F(HttpClientTest, HttpsVerifiesTheChainAndTheHostName) {
  // Names are IP addresses: a host name would depend on the machine's resolver.
  const TestCertificate for_this_address = make_certificate("IP:127.0.0.1");
  const TestCertificate for_another = make_certificate("IP:127.0.0.2");
  auto trusting = HttpClient::create(for_this_address.cert_pem).value();
  auto trusting_other = HttpClient::create(for_another.cert_pem).value();

  struct Case {
    const char* name;
    const TestCertificate* presented;
    HttpClient* client;
    bool accepted;
  };
  const Case cases[] = {
      {"outside the built-in roots", &for_this_address, client_.get(), false},
      {"trusted root", &for_this_address, trusting.get(), true},
      {"trusted root, other name", &for_another, trusting_other.get(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ssl::context server_tls(asio::ssl::context::tls_server);
    server_tls.use_certificate(asio::buffer(c.presented->cert_pem), asio::ssl::context::pem);
    server_tls.use_private_key(asio::buffer(c.presented->key_pem), asio::ssl::context::pem);
    asio::io_context server_context;
    // Port 0 lets the system choose a free port, which the URL below reads back.
    tcp::acceptor acceptor(server_context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::thread server([&] {
      asio::ssl::stream<tcp::socket> stream(server_context, server_tls);
      acceptor.accept(stream.next_layer());
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      // A client that refuses the certificate ends the handshake, and the thread with it.
      if (ec) return;
      asio::streambuf in;
      asio::read_until(stream, in, "\r\n\r\n", ec);
      asio::write(stream, asio::buffer(ok_response("{}")), ec);
    });
    const auto url = "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/x";
    auto got = run(c.client->get(url, slack, 100));
    // Should the client never have connected, a throwaway connection ends
    // the server's accept instead of leaving the test waiting.
    boost::system::error_code ignored;
    tcp::socket poke(server_context);
    poke.connect(acceptor.local_endpoint(), ignored);
    // Joined before the first assertion: a failed one returns from the test, and destroying a
    // thread not yet joined would end the whole program.
    server.join();
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, "{}");
      continue;
    }
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().is<EngineError::Http>());
    EXPECT_NE(got.error().to_string().find("TLS handshake failed"), std::string::npos)
        << got.error().to_string();
    // The source of the error tells a rejected certificate from any other failed handshake, such
    // as that of a plain-text server.
    ASSERT_TRUE(got.error().source());
    EXPECT_NE(got.error().source()->text.find("certificate verify failed"), std::string::npos)
        << got.error().source()->text;
  }
  trusting->close_idle();
  trusting_other->close_idle();
}

TEST_F(HttpClientTest, ConcurrentRequestsFromSeveralThreadsShareThePool) {
  constexpr int request_count = 32;
  constexpr int thread_count = 4;
  // Each answer repeats its own path, so responses swapped between requests would be noticed.
  Responder server([](const std::string& target) { return ok_response(target); });
  // Atomic because the handlers run on four threads.
  std::atomic<int> good{0};
  for (int i = 0; i < request_count; ++i) {
    const std::string path = "/r" + std::to_string(i);
    asio::co_spawn(context_, client_->get(server.base() + path, slack, 100),
                   [&good, path](std::exception_ptr e, EngineResult<std::string> r) {
                     if (!e && r && *r == path) ++good;
                   });
  }
  // All requests are queued before the threads start, so each thread finds work and returns once
  // every request has finished.
  std::vector<std::thread> threads;
  for (int i = 0; i < thread_count; ++i) threads.emplace_back([&] { context_.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, request_count);
  EXPECT_LE(client_->idle_connection_count(), max_idle_connections_per_origin);
}

// Bodies are read into recycled buffers, the largest first; only the
// largest few are kept.
TEST_F(HttpClientTest, ReadsBodiesIntoTheLargestRecycledBuffers) {
  Responder server([](const std::string&) { return ok_response("{}"); });
  constexpr std::size_t mib = 1 << 20;
  // Offers one buffer more than is kept, from 1 MiB upwards; the 1 MiB one has to go.
  for (std::size_t n = 1; n <= max_spare_body_buffers + 1; ++n) {
    std::string buffer;
    buffer.reserve(n * mib);
    client_->recycle(std::move(buffer));
  }
  for (std::size_t n = max_spare_body_buffers + 1; n > 1; --n) {
    auto body = get(server.base() + "/", descriptor_budget);
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ(*body, "{}");
    // The capacity tells which buffer was used. The body is not recycled, so each round takes the
    // next smaller one, down to 2 MiB.
    EXPECT_EQ(body->capacity(), n * mib);
  }
  auto fresh = get(server.base() + "/", descriptor_budget);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  // With the spare buffers used up, the body gets a new string of its own, smaller than any that
  // was offered.
  EXPECT_LT(fresh->capacity(), mib);
}

TEST_F(HttpClientTest, ReusesOneConnectionAndReplacesOneClosedWhileIdle) {
  std::atomic<int> served{0};
  Responder server([&](const std::string&) -> std::string {
    ++served;
    // The third request finds the pooled connection closed by the server.
    if (served == 3) return "";
    return ok_response("{}");
  });
  ASSERT_TRUE(get(server.base() + "/a", 100));
  ASSERT_TRUE(get(server.base() + "/b", 100));
  // Two requests one after the other used a single connection, which is now idle in the pool.
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(client_->idle_connection_count(), 1u);

  // The reused connection ends without an answer, so the client sends the request again on a new
  // one. The server counts that as its fourth request and answers normally, and the caller sees no
  // error.
  auto third = get(server.base() + "/c", 100);
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(server.accepted(), 2);
}

}  // namespace
}  // namespace wem
