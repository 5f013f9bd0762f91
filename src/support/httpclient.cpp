#include "support/httpclient.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cstdlib>
#include <stop_token>

#include "support/text.hpp"
#include "support/tls.hpp"

namespace orvella {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr int kMaxRedirects = 10;
constexpr std::size_t kDefaultReceiveBytes = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// A redirect's own body is read and dropped up to this size so its connection can carry the next
// request; a larger one costs a new connection instead.
constexpr std::size_t kRedirectBodyDrain = 64 * 1024;
constexpr const char* kTimeoutText = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr const char* kCanceledText = "context canceled";

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string methodWord(const std::string& method) {
  // "POST" -> "Post", as the error texts name the request.
  std::string w = lowerASCII(method);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

std::string describe(const error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return "EOF";
  if (ec == asio::ssl::error::stream_truncated || ec == http::error::partial_message) return "unexpected EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason) return std::string("tls: ") + reason;
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    return std::string("tls: ") + buf;
  }
  return lowerFirst(ec.message());
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

bool isLoopback(const std::string& host) {
  if (lowerASCII(host) == "localhost") return true;
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// One entry of no_proxy against a host: "*", an exact host or address, a domain with or without
// its leading dot (covers its subdomains), an address range in CIDR form, each optionally with
// ":port".
bool noProxyEntryMatches(std::string entry, const std::string& host, const std::string& port) {
  if (entry == "*") return true;
  error_code ec;
  if (entry.find('/') != std::string::npos) {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return false;
    if (addr.is_v4()) {
      auto net = asio::ip::make_network_v4(entry, ec);
      if (ec) return false;
      auto hostNet = asio::ip::network_v4(addr.to_v4(), net.prefix_length());
      return hostNet.canonical() == net.canonical();
    }
    auto net = asio::ip::make_network_v6(entry, ec);
    if (ec) return false;
    return asio::ip::network_v6(addr.to_v6(), net.prefix_length()).canonical() == net.canonical();
  }
  std::string entryPort;
  if (entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    entryPort = entry.substr(entry.find(':') + 1);
    entry.resize(entry.find(':'));
  }
  if (!entryPort.empty() && entryPort != port) return false;
  if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  if (entry.empty()) return false;
  return host == entry || (host.size() > entry.size() && host.ends_with("." + entry));
}

bool noProxyMatches(std::string_view list, const std::string& host, const std::string& port) {
  std::string item;
  auto flush = [&] {
    const bool m = !item.empty() && noProxyEntryMatches(lowerASCII(item), host, port);
    item.clear();
    return m;
  };
  for (char c : list) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (flush()) return true;
    } else {
      item.push_back(c);
    }
  }
  return flush();
}

const char* envValue(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (const char* v = std::getenv(n); v && *v) return v;
  return nullptr;
}

struct Target {
  std::string url;
  bool secure = false;
  std::string host;        // without brackets
  std::string port;        // always set
  std::string hostHeader;  // as written in the URL
  std::string target;      // origin form: path and query
};

Result<Target> parseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail(HttpErrc::InvalidURL, fmt::format("parse \"{}\": invalid URL", url));
  Target t;
  t.url = url;
  const std::string scheme = lowerASCII(std::string(u->scheme()));
  if (scheme != "http" && scheme != "https") return fail(fmt::format("unsupported protocol scheme \"{}\"", scheme));
  t.secure = scheme == "https";
  t.host = std::string(u->encoded_host_address());
  if (t.host.size() >= 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return fail("no Host in request URL");
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (t.secure ? "443" : "80");
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.target = std::string(u->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  return t;
}

struct Proxy {
  std::string host, port, authorization;  // authorization: "Basic ..." or empty
};

Result<Proxy> parseProxy(std::string text) {
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = boost::urls::parse_uri(text);
  if (!u) return fail(fmt::format("invalid proxy URL \"{}\"", text));
  if (lowerASCII(std::string(u->scheme())) != "http") return fail(fmt::format("unsupported proxy scheme \"{}\"", std::string(u->scheme())));
  Proxy p;
  p.host = std::string(u->encoded_host_address());
  if (p.host.size() >= 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  // Without a port a proxy listens on 1080, as the proxy variables have always been read here.
  p.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "1080";
  if (u->has_userinfo()) {
    const std::string creds = std::string(u->user()) + ":" + std::string(u->password());
    std::string b64(4 * ((creds.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(creds.data()), static_cast<int>(creds.size()));
    b64.resize(static_cast<std::size_t>(std::max(n, 0)));
    p.authorization = "Basic " + b64;
  }
  return p;
}

// One connection to a server (directly or through a proxy), plain or TLS.
struct Connection {
  std::string key;  // what it reaches: scheme, host, port and proxy
  std::unique_ptr<asio::ssl::context> ssl;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;  // bytes read past the last response head

  beast::tcp_stream& lowest() { return secure ? secure->next_layer() : *plain; }
  void close() {
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }
};

// A server default TLS context: the system's trust store, peer verification, TLS 1.2 at least.
Status configureDefaultTLS(asio::ssl::context& ctx) {
  SSL_CTX* native = ctx.native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 || !addSystemRoots(SSL_CTX_get_cert_store(native)))
    return fail("tls: cannot load the system trust store");
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return ok();
}

Status configureDefaultTLS(SSL* ssl, const std::string& host) {
  ERR_clear_error();
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  const bool ip = !ec;
  if (!ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return fail("tls: cannot set the server name");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  if (set != 1) return fail("tls: cannot set the server name");
  return ok();
}

}  // namespace

struct HttpConnectionPool::Impl {
  asio::io_context ioc{1};
  std::unique_ptr<Connection> idle;  // bound to ioc
};

HttpConnectionPool::HttpConnectionPool() : impl_(std::make_unique<Impl>()) {}
HttpConnectionPool::~HttpConnectionPool() = default;

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return std::nullopt;
}

std::string proxyForURL(std::string_view url) {
  auto t = parseTarget(std::string(url));
  if (!t || isLoopback(t->host)) return "";
  const char* proxy = t->secure ? envValue({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                : envValue({"http_proxy", "all_proxy", "ALL_PROXY"});
  if (!proxy) return "";
  if (const char* no = envValue({"no_proxy", "NO_PROXY"}); no && noProxyMatches(no, lowerASCII(t->host), t->port)) return "";
  return proxy;
}

namespace {

// One request with its redirects. Lives in a shared_ptr: a cancellation posted from another
// thread may reach it after it finished, and then does nothing. Every member is used on the
// thread running the io_context only.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::io_context& ioc, const HttpRequest& req, HttpConnectionPool::Impl* pool)
      : ioc_(ioc), req_(req), pool_(pool), timer_(ioc) {}

  void startTimer(std::chrono::milliseconds limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->abort(true);
    });
  }

  // Ends whatever is in progress: the operation waiting on the socket or the lookup fails.
  void abort(bool timeout) {
    if (finished_) return;
    (timeout ? timedOut_ : cancelled_) = true;
    if (resolver_) resolver_->cancel();
    if (active_) active_->close();
  }

  void finish() {
    finished_ = true;
    timer_.cancel();
  }

  asio::awaitable<Status> run();

  HttpResponse resp;
  std::optional<Error> sinkError;  // a failure of the caller's sink, returned as it stands

 private:
  // Why a network operation failed: the time limit or cancellation when they ended it.
  Error networkError(const std::string& text) const {
    if (cancelled_) return Error(kCanceledText);
    if (timedOut_) return Error(HttpErrc::Unreachable, kTimeoutText);
    return Error(HttpErrc::Unreachable, text);
  }

  asio::awaitable<Result<std::unique_ptr<Connection>>> open(const Target& t, const std::optional<Proxy>& proxy,
                                                            const std::string& key);
  template <class Stream>
  asio::awaitable<Status> exchangeOn(Stream& stream, Connection& conn, const Target& t,
                                     const std::optional<Proxy>& proxy, const std::string& method,
                                     const std::string& body, bool& headReceived,
                                     std::optional<std::string>& redirectTo, int& redirectStatus, bool& reusable);

  asio::io_context& ioc_;
  const HttpRequest& req_;
  HttpConnectionPool::Impl* pool_;
  asio::steady_timer timer_;
  tcp::resolver* resolver_ = nullptr;
  Connection* active_ = nullptr;
  bool timedOut_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
  std::vector<char> chunk_;
};

asio::awaitable<Result<std::unique_ptr<Connection>>> Exchange::open(const Target& t, const std::optional<Proxy>& proxy,
                                                                    const std::string& key) {
  auto conn = std::make_unique<Connection>();
  conn->key = key;
  conn->plain = std::make_unique<beast::tcp_stream>(ioc_);
  // Beast reads at most the buffer's free capacity at a time: a buffer left at the size of a
  // response head would read a large body a few hundred bytes per system call.
  conn->buffer.reserve(req_.receiveBufferBytes > 0 ? req_.receiveBufferBytes : kDefaultReceiveBytes);
  active_ = conn.get();
  const std::string& host = proxy ? proxy->host : t.host;
  const std::string& port = proxy ? proxy->port : t.port;
  const std::string via = proxy ? "proxyconnect tcp: " : "";

  tcp::resolver resolver(ioc_);
  resolver_ = &resolver;
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kAwait);
  resolver_ = nullptr;
  if (rec) co_return tl::unexpected(networkError(fmt::format("{}dial tcp: lookup {}: {}", via, host, describe(rec))));
  if (timedOut_ || cancelled_) co_return tl::unexpected(networkError(""));

  auto [cec, endpoint] = co_await conn->plain->async_connect(endpoints, kAwait);
  if (cec)
    co_return tl::unexpected(
        networkError(fmt::format("{}dial tcp {}: connect: {}", via, joinHostPort(host, port), describe(cec))));
  int on = 1;
  ::setsockopt(conn->plain->socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  if (proxy && t.secure) {
    // A tunnel through the proxy to the server; TLS then runs end to end inside it.
    const std::string authority = joinHostPort(t.host, t.port);
    http::request<http::empty_body> connectReq{http::verb::connect, authority, 11};
    connectReq.set(http::field::host, authority);
    if (!proxy->authorization.empty()) connectReq.set(http::field::proxy_authorization, proxy->authorization);
    auto [wec, wn] = co_await http::async_write(*conn->plain, connectReq, kAwait);
    if (wec) co_return tl::unexpected(networkError(via + describe(wec)));
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // a 2xx answer to CONNECT has no body: the tunnel follows the head
    auto [hec, hn] = co_await http::async_read_header(*conn->plain, conn->buffer, answer, kAwait);
    if (hec) co_return tl::unexpected(networkError(via + describe(hec)));
    const int status = static_cast<int>(answer.get().result_int());
    if (status < 200 || status > 299)
      co_return tl::unexpected(Error(fmt::format("{}CONNECT {}: proxy answered {} {}", via, authority, status,
                                                 std::string(answer.get().reason()))));
  }

  if (t.secure) {
    conn->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    if (req_.tls) {
      if (auto st = req_.tls->applyTo(conn->ssl->native_handle()); !st) co_return tl::unexpected(st.error());
    } else if (auto st = configureDefaultTLS(*conn->ssl); !st) {
      co_return tl::unexpected(st.error());
    }
    // Bytes already read past a proxy's answer would belong to the TLS stream; a proxy sends none
    // before the client speaks.
    conn->buffer.clear();
    conn->secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*conn->plain), *conn->ssl);
    conn->plain.reset();
    SSL* ssl = conn->secure->native_handle();
    if (req_.tls) {
      if (auto st = req_.tls->applyTo(ssl); !st) co_return tl::unexpected(st.error());
    } else if (auto st = configureDefaultTLS(ssl, t.host); !st) {
      co_return tl::unexpected(st.error());
    }
    auto [tec] = co_await conn->secure->async_handshake(asio::ssl::stream_base::client, kAwait);
    if (tec) {
      std::string text = describe(tec);
      if (auto why = TLSConfig::peerCheckFailure(ssl)) text += " (" + *why + ")";
      if (const long v = SSL_get_verify_result(ssl);
          v != X509_V_OK && tec.category() == asio::error::get_ssl_category() &&
          isCertificateVerifyFailure(static_cast<unsigned long>(tec.value())))
        text += ": " + std::string(X509_verify_cert_error_string(v));
      co_return tl::unexpected(networkError(text));
    }
  }
  co_return conn;
}

template <class Stream>
asio::awaitable<Status> Exchange::exchangeOn(Stream& stream, Connection& conn, const Target& t,
                                             const std::optional<Proxy>& proxy, const std::string& method,
                                             const std::string& body, bool& headReceived,
                                             std::optional<std::string>& redirectTo, int& redirectStatus,
                                             bool& reusable) {
  reusable = false;
  http::request<http::string_body> hreq;
  hreq.version(11);
  const http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) {
    hreq.method_string(method);
  } else {
    hreq.method(verb);
  }
  // A plain request through a proxy names the whole URL; everything else the path.
  hreq.target(proxy && !t.secure ? (std::string("http://") + t.hostHeader + t.target) : t.target);
  hreq.set(http::field::host, t.hostHeader);
  hreq.set(http::field::user_agent, "orvella-agent");
  if (proxy && !t.secure && !proxy->authorization.empty())
    hreq.set(http::field::proxy_authorization, proxy->authorization);
  for (const auto& [k, v] : req_.headers) hreq.set(k, v);
  if (!body.empty() || (verb != http::verb::get && verb != http::verb::head)) {
    hreq.body() = body;
    hreq.prepare_payload();
  }
  auto [wec, wn] = co_await http::async_write(stream, hreq, kAwait);
  if (wec) co_return tl::unexpected(networkError(describe(wec)));

  http::response_parser<http::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  if (verb == http::verb::head) parser.skip(true);
  auto [hec, hn] = co_await http::async_read_header(stream, conn.buffer, parser, kAwait);
  if (hec) co_return tl::unexpected(networkError(describe(hec)));
  headReceived = true;
  const int status = static_cast<int>(parser.get().result_int());

  const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (redirect && req_.followRedirects && parser.get().find(http::field::location) != parser.get().end()) {
    redirectTo = std::string(parser.get()[http::field::location]);
    redirectStatus = status;
    // The redirect's own body is dropped; a short one is read so the connection can go on.
    std::size_t drained = 0;
    char scratch[4096];
    while (!parser.is_done() && drained <= kRedirectBodyDrain) {
      parser.get().body().data = scratch;
      parser.get().body().size = sizeof scratch;
      auto [ec, n] = co_await http::async_read(stream, conn.buffer, parser, kAwait);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return ok();  // the connection is dropped; the next request opens another
      drained += sizeof scratch - parser.get().body().size;
    }
    reusable = parser.is_done() && parser.keep_alive();
    co_return ok();
  }

  HttpResponseHead head;
  head.status = status;
  for (const auto& field : parser.get())
    head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (auto len = parser.content_length()) head.contentLength = *len;
  resp.status = status;
  resp.headers = head.headers;
  if (req_.onHead) {
    if (auto st = req_.onHead(head); !st) {
      sinkError = st.error();
      co_return tl::unexpected(st.error());
    }
  }

  chunk_.resize(req_.receiveBufferBytes > 0 ? req_.receiveBufferBytes : kDefaultReceiveBytes);
  while (!parser.is_done()) {
    parser.get().body().data = chunk_.data();
    parser.get().body().size = chunk_.size();
    auto [ec, n] = co_await http::async_read(stream, conn.buffer, parser, kAwait);
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = chunk_.size() - parser.get().body().size;
    if (got > 0) {
      std::string_view piece(chunk_.data(), got);
      if (req_.onBody) {
        if (auto st = req_.onBody(piece); !st) {
          sinkError = st.error();
          co_return tl::unexpected(st.error());
        }
        resp.bodyBytes += got;
      } else {
        const std::size_t room = req_.maxBodyBytes - std::min(req_.maxBodyBytes, resp.body.size());
        resp.body.append(piece.substr(0, std::min(room, got)));
        resp.bodyBytes += std::min(room, got);
        if (got > room) co_return ok();  // the rest of the body is not wanted; the connection goes
      }
    }
    if (ec) co_return tl::unexpected(networkError(describe(ec)));
  }
  reusable = parser.keep_alive();
  co_return ok();
}

asio::awaitable<Status> Exchange::run() {
  std::string url = req_.url;
  std::string method = req_.method;
  std::string body = req_.body;
  std::unique_ptr<Connection> conn;
  for (int redirects = 0;; ++redirects) {
    auto t = parseTarget(url);
    if (!t) co_return tl::unexpected(t.error());
    std::optional<Proxy> proxy;
    if (req_.proxyFromEnvironment) {
      if (std::string p = proxyForURL(url); !p.empty()) {
        auto parsed = parseProxy(p);
        if (!parsed) co_return tl::unexpected(Error("proxyconnect tcp", parsed.error()));
        proxy = std::move(*parsed);
      }
    }
    const std::string key = fmt::format("{}://{}|{}", t->secure ? "https" : "http", joinHostPort(t->host, t->port),
                                        proxy ? joinHostPort(proxy->host, proxy->port) : "");
    const bool shareable = !req_.tls;
    if (conn && conn->key != key) conn.reset();
    if (!conn && pool_ && shareable && pool_->idle && pool_->idle->key == key) conn = std::move(pool_->idle);
    bool reused = static_cast<bool>(conn);

    std::optional<std::string> redirectTo;
    int redirectStatus = 0;
    bool reusable = false;
    for (;;) {
      if (!conn) {
        auto opened = co_await open(*t, proxy, key);
        if (!opened) co_return tl::unexpected(opened.error());
        conn = std::move(*opened);
      }
      active_ = conn.get();
      bool headReceived = false;
      Status st;
      if (conn->secure) {
        st = co_await exchangeOn(*conn->secure, *conn, *t, proxy, method, body, headReceived, redirectTo,
                                 redirectStatus, reusable);
      } else {
        st = co_await exchangeOn(*conn->plain, *conn, *t, proxy, method, body, headReceived, redirectTo,
                                 redirectStatus, reusable);
      }
      if (!st && reused && !headReceived && !sinkError && !timedOut_ && !cancelled_ &&
          (method == "GET" || method == "HEAD")) {
        // A kept connection the server had closed meanwhile: once more on a new one.
        conn.reset();
        reused = false;
        continue;
      }
      if (!st) co_return st;
      break;
    }
    if (!reusable) conn.reset();
    if (!redirectTo) {
      if (conn && pool_ && shareable) {
        active_ = nullptr;
        pool_->idle = std::move(conn);
      }
      co_return ok();
    }
    if (redirects + 1 >= kMaxRedirects) co_return fail(fmt::format("stopped after {} redirects", kMaxRedirects));
    auto base = boost::urls::parse_uri(url);
    auto ref = boost::urls::parse_uri_reference(*redirectTo);
    if (!base || !ref) co_return fail(fmt::format("failed to parse Location header \"{}\"", *redirectTo));
    boost::urls::url next;
    if (auto r = boost::urls::resolve(*base, *ref, next); !r)
      co_return fail(fmt::format("failed to parse Location header \"{}\"", *redirectTo));
    next.remove_fragment();
    url = std::string(next.buffer());
    if (redirectStatus == 303 || ((redirectStatus == 301 || redirectStatus == 302) && method == "POST")) {
      method = "GET";
      body.clear();
    }
  }
}

}  // namespace

Result<HttpResponse> httpDo(const HttpRequest& req, const Context& ctx) {
  const std::string what = fmt::format("{} \"{}\"", methodWord(req.method), req.url);
  if (ctx.done()) return fail(what, *ctx.err());
  if (!boost::urls::parse_uri(req.url))
    return fail(HttpErrc::InvalidURL, fmt::format("parse \"{}\": invalid URL", req.url));

  std::optional<asio::io_context> ownIOC;
  HttpConnectionPool::Impl* pool = req.connectionPool ? &req.connectionPool->impl() : nullptr;
  if (!pool) ownIOC.emplace(1);
  asio::io_context& ioc = pool ? pool->ioc : *ownIOC;

  auto exchange = std::make_shared<Exchange>(ioc, req, pool);
  auto limit = req.timeout;
  if (auto left = ctx.remaining()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
    if (limit.count() == 0 || ms < limit) limit = std::max(ms, std::chrono::milliseconds(1));
  }
  if (limit.count() > 0) exchange->startTimer(limit);

  std::optional<Status> outcome;
  asio::co_spawn(ioc, exchange->run(), [&outcome, exchange](std::exception_ptr e, Status st) {
    exchange->finish();
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        st = fail(ex.what());
      } catch (...) {
        st = fail("unknown failure");
      }
    }
    outcome = std::move(st);
  });
  {
    // Cancellation arrives on another thread; the exchange itself is touched only here.
    std::stop_callback onCancel(ctx.token(), [&ioc, weak = std::weak_ptr<Exchange>(exchange)] {
      asio::post(ioc, [weak] {
        if (auto ex = weak.lock()) ex->abort(false);
      });
    });
    ioc.restart();
    ioc.run();
  }
  if (!outcome) return fail(what, Error("request did not complete"));
  if (!*outcome) {
    if (exchange->sinkError) return tl::unexpected(*exchange->sinkError);
    const Error& e = outcome->error();
    // Transport failures name the request; a URL that cannot be parsed stands alone.
    if (e.code() == HttpErrc::InvalidURL) return tl::unexpected(e);
    return fail(what, e);
  }
  return std::move(exchange->resp);
}

}  // namespace orvella
