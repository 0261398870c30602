// The URL parser against the web-platform-tests URL corpus (3-clause BSD, see
// data/url/LICENSE), plus the normalisations that source endpoints and
// origins rely on.
//
// Corpus entries left out, and why:
// - inputs with a scheme other than http or https (file, ftp, ws, data,
//   non-special schemes ...): the parser takes only http(s) and refuses the
//   rest as an unsupported scheme;
// - inputs without a scheme: they are relative references, and the parser
//   never has a base URL;
// - an http(s) input that is not followed by two slashes (in any mix of "/"
//   and "\") and whose base has the same scheme: the standard resolves it
//   against the base ("http:foo.com" becomes a path below the base), so the
//   expected answer depends on a base we do not take.
// Hosts that need internationalised-domain processing (non-ASCII after
// percent-decoding, or an "xn--" label) are refused by design: for those
// entries the test checks that we refuse instead of accepting something else.
#include "wem/core/url.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wem/core/json.hpp"

namespace {
using wem::HostKind;
using wem::parse_url;
using wem::Url;
using wem::UrlError;
namespace fs = std::filesystem;

const fs::path corpus_dir = fs::path(WEM_TESTDATA_DIR) / "url";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lowercase scheme of `input` after the standard's stripping, and the
// text after its ":"; empty when the input has no scheme.
std::optional<std::pair<std::string, std::string>> split_scheme(std::string_view input) {
  std::string s;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  std::size_t first = 0;
  while (first < s.size() && static_cast<unsigned char>(s[first]) <= 0x20) ++first;
  s.erase(0, first);
  const std::size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0])))
    return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return std::pair{scheme, s.substr(colon + 1)};
}

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Whether the input's host may need internationalised-domain processing.
bool may_need_idna(std::string_view input) {
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (c >= 0x80) return true;
    if (c == '%' && i + 1 < input.size() &&
        std::string_view("89abcdefABCDEF").find(input[i + 1]) != std::string_view::npos)
      return true;
    if (i + 4 <= input.size() && (input[i] | 0x20) == 'x' && (input[i + 1] | 0x20) == 'n' &&
        input.substr(i + 2, 2) == "--")
      return true;
  }
  return false;
}

std::string search_of(const Url& u) { return u.query && !u.query->empty() ? "?" + *u.query : ""; }
std::string hash_of(const Url& u) {
  return u.fragment && !u.fragment->empty() ? "#" + *u.fragment : "";
}
std::string port_of(const Url& u) { return u.port ? std::to_string(*u.port) : ""; }

TEST(UrlCorpus, EveryAbsoluteHttpEntryHasTheExpectedOutcome) {
  ASSERT_TRUE(fs::exists(corpus_dir / "LICENSE")) << corpus_dir;
  auto doc = wem::json::parse(read_file(corpus_dir / "urltestdata.json"));
  ASSERT_TRUE(doc) << doc.error().to_string();

  std::size_t run = 0, expected_failures = 0, refused_idna = 0;
  for (const auto& entry : doc->as_array()) {
    if (!entry.is_object()) continue;  // a comment
    const auto& e = entry.as_object();
    const std::string& input = e.find("input")->as_string();
    const auto split = split_scheme(input);
    if (!split || !is_http_scheme(split->first)) continue;
    if (const auto* base = e.find("base"); base && base->is_string()) {
      const auto base_split = split_scheme(base->as_string());
      const std::string_view rest = split->second;
      const bool two_slashes = rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') &&
                               (rest[1] == '/' || rest[1] == '\\');
      if (base_split && base_split->first == split->first && !two_slashes) continue;
    }
    ++run;
    SCOPED_TRACE(input);
    const auto url = parse_url(input);
    if (const auto* failure = e.find("failure"); failure && failure->as_bool()) {
      ++expected_failures;
      EXPECT_FALSE(url) << "accepted as " << url->href();
      continue;
    }
    if (!url && url.error().message == "internationalised host name" && may_need_idna(input)) {
      ++refused_idna;
      continue;
    }
    ASSERT_TRUE(url) << url.error().message;
    auto expect = [&](const char* key, const std::string& got) {
      if (const auto* want = e.find(key)) {
        EXPECT_EQ(got, want->as_string()) << key;
      }
    };
    expect("href", url->href());
    expect("origin", url->origin());
    expect("protocol", url->scheme + ":");
    expect("username", url->username);
    expect("password", url->password);
    expect("host", url->port ? url->host + ":" + port_of(*url) : url->host);
    expect("hostname", url->host);
    expect("port", port_of(*url));
    expect("pathname", url->path);
    expect("search", search_of(*url));
    expect("hash", hash_of(*url));
  }
  EXPECT_EQ(run, 383u) << "the corpus is incomplete";
  EXPECT_EQ(expected_failures, 198u);
  // Non-ASCII, full-width, soft-hyphen and "xn--" hosts that the standard maps.
  EXPECT_EQ(refused_idna, 16u);
}

// What a stored source endpoint looks like after parsing: the engine removes
// trailing slashes from this serialization, so they must survive here.
TEST(Url, SerializationNormalises) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP://LOCALHOST:80/", "http://localhost/"},
      {"HTTPS://Example.COM:443", "https://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://h:000000000000000000000080", "http://h/"},
      {"http://127.0.0.1:9100", "http://127.0.0.1:9100/"},
      {"http://0x7f.1:9100/metrics/", "http://127.0.0.1:9100/metrics/"},
      {"http://2130706433./", "http://127.0.0.1/"},
      {"http://0177.0.0.01/", "http://127.0.0.1/"},
      {"http://[0:0:0::1]:8000", "http://[::1]:8000/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {" \thttp://exa\nmple.com/a\tb\r\n ", "http://example.com/ab"},
      {"http:\\\\host\\a\\b", "http://host/a/b"},
      {"http:host", "http://host/"},
      {"http:////host", "http://host/"},
      {"http://host/a//", "http://host/a//"},
      {"http://host/a/./b/../c/%2e%2E/d/.%2e", "http://host/a/"},
      {"http://host/..", "http://host/"},
      {"http://u:p:q@a@host/", "http://u:p%3Aq%40a@host/"},
      {"http://host/ \"<>`{}?'\"#`\x7f", "http://host/%20%22%3C%3E%60%7B%7D?%27%22#%60%7F"},
      {"http://host/\xc3\xa9%41?\xc3\xa9#\xc3\xa9", "http://host/%C3%A9%41?%C3%A9#%C3%A9"},
  };
  for (const auto& [input, href] : cases) {
    const auto url = parse_url(input);
    ASSERT_TRUE(url) << input << ": " << url.error().message;
    EXPECT_EQ(url->href(), href) << input;
  }
}

TEST(Url, PartsOriginAndCredentials) {
  const auto full = parse_url("HTTPS://u:p@[::1]:8443/x?#");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->scheme, "https");
  EXPECT_EQ(full->username, "u");
  EXPECT_EQ(full->password, "p");
  EXPECT_TRUE(full->has_credentials());
  EXPECT_EQ(full->host, "[::1]");
  EXPECT_EQ(full->host_kind, HostKind::ipv6);
  EXPECT_EQ(full->port, 8443);
  EXPECT_EQ(full->path, "/x");
  EXPECT_EQ(full->query, "");  // a lone "?" is an empty query, not none
  EXPECT_EQ(full->fragment, "");
  EXPECT_EQ(full->origin(), "https://[::1]:8443");
  EXPECT_EQ(full->href(), "https://u:p@[::1]:8443/x?#");

  const auto plain = parse_url("https://Example.com:443");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_credentials());
  EXPECT_EQ(plain->host_kind, HostKind::domain);
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 443);
  EXPECT_EQ(plain->path, "/");
  EXPECT_EQ(plain->query, std::nullopt);
  EXPECT_EQ(plain->fragment, std::nullopt);
  EXPECT_EQ(plain->origin(), "https://example.com");

  // A password alone still counts as credentials; an empty user info does not.
  EXPECT_TRUE(parse_url("http://:pw@h")->has_credentials());
  EXPECT_FALSE(parse_url("http://:@h")->has_credentials());
  EXPECT_EQ(parse_url("http://:@h")->href(), "http://h/");
  EXPECT_EQ(parse_url("http://0x7f.1")->host_kind, HostKind::ipv4);
  EXPECT_EQ(parse_url("http://h:81")->port_or_default(), 81);
}

TEST(Url, Refusals) {
  using Kind = UrlError::Kind;
  const std::pair<std::string_view, Kind> cases[] = {
      {"ftp://example.com/", Kind::unsupported_scheme},
      {"localhost:8080", Kind::unsupported_scheme},  // "localhost" is a scheme here
      {"example.com", Kind::invalid},
      {"/metrics", Kind::invalid},
      {"", Kind::invalid},
      {"1http://h/", Kind::invalid},
      {"http://", Kind::invalid},
      {"http:///?x", Kind::invalid},
      {"http://user@/", Kind::invalid},
      {"http://:80/", Kind::invalid},
      {"http://h:65536/", Kind::invalid},
      {"http://h:99999999999999999999999/", Kind::invalid},
      {"http://h:8o/", Kind::invalid},
      {"http://[::1/", Kind::invalid},
      {"http://[1:2:3:4:5:6:7:8:9]/", Kind::invalid},
      {"http://1.2.3.256/", Kind::invalid},
      {"http://4294967296/", Kind::invalid},
      {"http://1.2.3.4.5/", Kind::invalid},
      {"http://a.09/", Kind::invalid},
      {"http://exa mple.com/", Kind::invalid},
      {"http://exa%2fmple.com/", Kind::invalid},
      {"http://b\xc3\xa9.example/", Kind::invalid},  // no internationalised hosts
      {"http://xn--bcher-kva.example/", Kind::invalid},
      {std::string_view("http://h\0x/", 11), Kind::invalid},
      {"http://h/\xff", Kind::invalid},          // not UTF-8
      {"http://h/\xed\xa0\x80", Kind::invalid},  // a surrogate
  };
  for (const auto& [input, kind] : cases) {
    const auto url = parse_url(input);
    ASSERT_FALSE(url) << input << " accepted as " << url->href();
    EXPECT_EQ(url.error().kind, kind) << input;
    EXPECT_FALSE(url.error().message.empty());
  }
}

}  // namespace
