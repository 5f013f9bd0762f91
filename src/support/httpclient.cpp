#include "support/httpclient.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "support/tls.hpp"

namespace orvella {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpRequest* req;
  const Context* ctx;
  HttpResponse resp;
  std::optional<Error> sinkError;
  bool limitReached = false;
  CURL* handle = nullptr;
  bool statusReported = false;
  std::string dialedAddress;  // "ip:port" of the last connection attempt, for error texts
};

// Records the address curl is about to connect to; curl gives no address for a connection that
// never came up.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  char ip[INET6_ADDRSTRLEN] = {};
  if (addr->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    t->dialedAddress = fmt::format("{}:{}", ip, ntohs(in->sin_port));
  } else if (addr->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    t->dialedAddress = fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view chunk(data, len);
  if (t->req->onBody) {
    if (t->req->onStatus && !t->statusReported) {
      t->statusReported = true;
      long status = 0;
      curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
      if (auto st = t->req->onStatus(static_cast<int>(status)); !st) {
        t->sinkError = st.error();
        return 0;
      }
    }
    if (auto st = t->req->onBody(chunk); !st) {
      t->sinkError = st.error();
      return 0;
    }
    t->resp.bodyBytes += len;
    return len;
  }
  const size_t room = t->req->maxBodyBytes - std::min(t->req->maxBodyBytes, t->resp.body.size());
  t->resp.body.append(chunk.substr(0, std::min(room, len)));
  t->resp.bodyBytes += std::min(room, len);
  if (len > room) {
    t->limitReached = true;
    return 0;  // stop reading: the rest of the body is not wanted
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->cancelled() ? 1 : 0;
}

std::string methodWord(const std::string& method) {
  // "POST" -> "Post", as the error texts name the request.
  std::string w;
  for (size_t i = 0; i < method.size(); ++i)
    w.push_back(static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                         : std::tolower(static_cast<unsigned char>(method[i]))));
  return w;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool isLoopbackHost(CURLU* u) {
  char* host = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  std::string h = host;
  curl_free(host);
  return h == "localhost" || h.rfind("127.", 0) == 0 || h == "[::1]";
}

// A refused or unreachable connection reads like the usual dialer's error,
// "dial tcp 127.0.0.1:3000: connect: connection refused", when the address and the
// system's error are known; otherwise curl's own wording follows "dial tcp: connect: ".
std::string dialErrorText(CURL* c, const Transfer& t, const std::string& detail) {
  long osErrno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
  if (t.dialedAddress.empty() || osErrno <= 0) return "dial tcp: connect: " + lowerFirst(detail);
  return fmt::format("dial tcp {}: connect: {}", t.dialedAddress, lowerFirst(std::strerror(static_cast<int>(osErrno))));
}

}  // namespace

HttpConnectionPool::HttpConnectionPool() {
  globalInit();
  CURLSH* share = curl_share_init();
  if (share) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  share_ = share;
}

HttpConnectionPool::~HttpConnectionPool() {
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

Result<HttpResponse> httpDo(const HttpRequest& req, const Context& ctx) {
  globalInit();
  const std::string what = fmt::format("{} \"{}\"", methodWord(req.method), req.url);
  if (ctx.done()) return fail(what, *ctx.err());

  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (!easy || !url) return fail(what, Error("cannot create HTTP client"));
  if (curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK)
    return fail(fmt::format("parse \"{}\": invalid URL", req.url));

  CURL* c = easy.get();
  Transfer t{&req, &ctx, {}, std::nullopt, false, c, false, {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "orvella-agent");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (req.http11Only) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (req.connectionPool && req.connectionPool->shareHandle())
    curl_easy_setopt(c, CURLOPT_SHARE, static_cast<CURLSH*>(req.connectionPool->shareHandle()));
  if (req.receiveBufferBytes > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(req.receiveBufferBytes));
  if (!req.proxyFromEnvironment || isLoopbackHost(url.get())) curl_easy_setopt(c, CURLOPT_PROXY, "");

  auto limit = req.timeout;
  if (auto left = ctx.remaining()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
    if (limit.count() == 0 || ms < limit) limit = std::max(ms, std::chrono::milliseconds(1));
  }
  if (limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  list = curl_slist_append(list, "Expect:");
  headers.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (req.tls) {
    if (auto st = req.tls->applyToCurl(c); !st) return fail(what, st.error());
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.limitReached)) return std::move(t.resp);

  if (t.sinkError) return tl::unexpected(*t.sinkError);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(what, Error("context canceled"));
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return fail(what, Error("context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
  if (rc == CURLE_COULDNT_CONNECT) return fail(what, Error(dialErrorText(c, t, detail)));
  if (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CERTPROBLEM)
    return fail(what, Error("tls: " + detail));
  return fail(what, Error(lowerFirst(detail)));
}

}  // namespace orvella
