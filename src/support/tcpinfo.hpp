#pragma once
// What the kernel knows of a TCP connection's sending side, for telling a slow peer from one that
// takes nothing at all.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvella {

struct TcpSendProgress {
  uint64_t bytesAcked = 0;    // every byte the peer has acknowledged so far
  std::size_t unacked = 0;    // bytes in the socket's send queue: not yet sent or not yet acknowledged
};

// nullopt when fd is not a TCP socket (or the kernel says nothing).
std::optional<TcpSendProgress> tcpSendProgress(int fd);

}  // namespace orvella
