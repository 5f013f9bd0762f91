#pragma once
// Gateway addresses: host name part, local or public classification, port completion and the
// endpoint URLs derived from them. Pure functions except getLocalIP.
#include <string>
#include <string_view>

namespace orvella {

struct GatewayHost {
  std::string host;  // host name part: no port, no square brackets
  bool local = false;
};

// Host name part of the address read as the authority of a "wss://" URL, and its classification.
// Blank address: empty host, false.
GatewayHost gatewayHostAndLocal(std::string_view address);

// Host name part and explicit port of an address taken as a URL authority (no URL validation):
// a trailing ":" plus digits is the port, and square brackets around the rest are removed.
struct HostPort {
  std::string host;
  std::string port;
};
HostPort splitGatewayAddress(std::string_view address);

// Loopback or private IP address, or a name that is "localhost" or has no ".".
bool isLocalGatewayHost(std::string_view host);
bool isIPAddress(std::string_view text);
// Private ranges 10/8, 172.16/12, 192.168/16, fc00::/7 (loopback does not count).
bool isPrivateIP(std::string_view text);
bool isLoopbackIP(std::string_view text);

// Not an IP address, contains ".", and does not begin with "192.168.", "10." or "172.".
bool isDomain(std::string_view text);

// host:port, with square brackets when host is an IPv6 address.
std::string joinHostPort(std::string_view host, std::string_view port);

// The device's first IPv4 address on an interface that is up and not loopback; "" when none.
std::string getLocalIP();

// Endpoints derived from the configured address.
struct GatewayEndpoints {
  std::string host;  // host name part
  std::string port;  // explicit port, may be empty
  bool local = false;
  std::string webSocketURL;  // wss://.../devices?deviceId=...
  std::string fallbackURL;   // ws://H:3000/devices?deviceId=..., empty when no fallback applies
  std::string bootstrapURL;  // http(s)://.../registration-requests/device
};
GatewayEndpoints gatewayEndpoints(std::string_view address, std::string_view deviceID, int localHTTPPort = 3000);

// Base URL of the backend's HTTP endpoints: "http://H:3000" for a local gateway, "https://H" otherwise.
std::string bootstrapBaseURL(std::string_view host, bool local, int localHTTPPort = 3000);

// deviceId encoded as a URL query value (spaces as "+", like an HTML form).
std::string queryEscape(std::string_view value);

}  // namespace orvella
