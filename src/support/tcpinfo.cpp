// Kept apart from the sockets code: the kernel's own tcp.h (with the acknowledged-bytes counter)
// cannot be included beside the C library's netinet/tcp.h, which Boost.Asio includes.
#include "support/tcpinfo.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace orvella {

std::optional<TcpSendProgress> tcpSendProgress(int fd) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  TcpSendProgress p;
  // Kernels before 4.2 stop short of the counter; they report no progress figure at all.
  if (len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  p.bytesAcked = info.tcpi_bytes_acked;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) p.unacked = static_cast<std::size_t>(queued);
  return p;
}

}  // namespace orvella
