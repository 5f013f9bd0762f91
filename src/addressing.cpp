#include "addressing.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include "support/text.hpp"

namespace orvella {
namespace {

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An IPv4 address as four bytes, also when written in IPv4-mapped IPv6 form.
bool parseV4(std::string_view text, unsigned char out[4]) {
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memcpy(out, &a4, 4);
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6.s6_addr, mapped, 12) == 0) {
      std::memcpy(out, a6.s6_addr + 12, 4);
      return true;
    }
  }
  return false;
}

bool parseV6(std::string_view text, unsigned char out[16]) {
  std::string s(text);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
  std::memcpy(out, a6.s6_addr, 16);
  return true;
}

// The host name of "wss://" + address read as a URL (authority up to the first "/", "?" or "#",
// user information dropped, port after the last colon only when all digits, brackets removed);
// nullopt when the authority does not read as one.
std::optional<std::string> urlHostname(std::string_view address) {
  std::string_view auth = address.substr(0, address.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  for (unsigned char c : auth) {
    const bool allowed =
        std::isalnum(c) || c >= 0x80 ||
        std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) != std::string_view::npos;
    if (!allowed) return std::nullopt;
  }
  std::string_view host = auth;
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) return std::nullopt;
    return std::string(auth.substr(1, close - 1));
  }
  if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    if (!allDigits(auth.substr(colon + 1))) return std::nullopt;
    host = auth.substr(0, colon);
  }
  return std::string(host);
}

}  // namespace

bool isIPAddress(std::string_view text) {
  unsigned char b[16];
  return parseV4(text, b) || parseV6(text, b);
}

bool isLoopbackIP(std::string_view text) {
  unsigned char b[16];
  if (parseV4(text, b)) return b[0] == 127;
  if (parseV6(text, b)) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b, loop, 16) == 0;
  }
  return false;
}

bool isPrivateIP(std::string_view text) {
  unsigned char b[16];
  if (parseV4(text, b)) {
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  if (parseV6(text, b)) return (b[0] & 0xfe) == 0xfc;
  return false;
}

bool isLocalGatewayHost(std::string_view host) {
  if (isIPAddress(host)) return isLoopbackIP(host) || isPrivateIP(host);
  return host == "localhost" || host.find('.') == std::string_view::npos;
}

HostPort splitGatewayAddress(std::string_view address) {
  std::string_view a = trimASCIISpace(address);
  HostPort hp;
  std::string_view host = a;
  if (auto colon = a.rfind(':'); colon != std::string_view::npos && allDigits(a.substr(colon + 1))) {
    // Only a colon after the closing bracket (or in a name without brackets) starts a port.
    std::string_view before = a.substr(0, colon);
    bool bracketed = !before.empty() && before.front() == '[';
    if (!bracketed || before.back() == ']') {
      host = before;
      hp.port = std::string(a.substr(colon + 1));
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  hp.host = std::string(host);
  return hp;
}

GatewayHost gatewayHostAndLocal(std::string_view address) {
  std::string_view a = trimASCIISpace(address);
  if (a.empty()) return {};
  std::string host;
  if (auto h = urlHostname(a)) host = *h;
  if (host.empty()) host = std::string(a);
  return {host, isLocalGatewayHost(host)};
}

bool isDomain(std::string_view text) {
  if (isIPAddress(text)) return false;
  if (text.find('.') == std::string_view::npos) return false;
  return !(text.starts_with("192.168.") || text.starts_with("10.") || text.starts_with("172."));
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string queryEscape(std::string_view value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string bootstrapBaseURL(std::string_view host, bool local, int localHTTPPort) {
  if (local) return "http://" + joinHostPort(host, std::to_string(localHTTPPort));
  if (host.find(':') != std::string_view::npos) return "https://[" + std::string(host) + "]";
  return "https://" + std::string(host);
}

GatewayEndpoints gatewayEndpoints(std::string_view address, std::string_view deviceID, int localHTTPPort) {
  std::string_view a = trimASCIISpace(address);
  HostPort hp = splitGatewayAddress(a);
  GatewayEndpoints e;
  e.host = hp.host;
  e.port = hp.port;
  e.local = isLocalGatewayHost(hp.host);
  const bool ip = isIPAddress(hp.host);
  std::string authority;
  if (ip || e.local) {
    authority = hp.port.empty() ? joinHostPort(hp.host, "443") : std::string(a);
  } else {
    authority = (hp.port.empty() || hp.port == "443") ? hp.host : std::string(a);
  }
  const std::string query = "/devices?deviceId=" + queryEscape(deviceID);
  e.webSocketURL = "wss://" + authority + query;
  if (ip && isPrivateIP(hp.host)) {
    e.fallbackURL = "ws://" + joinHostPort(hp.host, std::to_string(localHTTPPort)) + query;
  }
  e.bootstrapURL = bootstrapBaseURL(hp.host, e.local, localHTTPPort) + "/registration-requests/device";
  return e;
}

std::string getLocalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  // Interfaces in the order the system numbers them; addresses of each in listed order.
  if (struct if_nameindex* names = if_nameindex()) {
    for (auto* n = names; n->if_index != 0 && found.empty(); ++n) {
      for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name || std::strcmp(ifa->ifa_name, n->if_name) != 0) continue;
        if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) break;
        if (!ifa->ifa_addr) continue;
        char buf[INET6_ADDRSTRLEN] = {};
        if (ifa->ifa_addr->sa_family == AF_INET) {
          auto* sin = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
          inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
          auto* sin6 = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr);
          inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
        } else {
          continue;
        }
        unsigned char v4[4];
        if (isLoopbackIP(buf) || !parseV4(buf, v4)) continue;
        char out[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, v4, out, sizeof out);
        found = out;
        break;
      }
    }
    if_freenameindex(names);
  }
  freeifaddrs(list);
  return found;
}

}  // namespace orvella
