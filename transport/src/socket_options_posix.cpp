#include <sys/socket.h>

#include "socket_options.hpp"

namespace tessarel::transport::detail {

void set_large_buffers(boost::asio::ip::udp::socket& socket) {
  constexpr int kSize = 8 * 1024 * 1024;
  const int fd = socket.native_handle();
  // Best effort: without privileges the kernel caps the size (rmem_max);
  // SO_*BUFFORCE lifts that cap where allowed.
#ifdef SO_RCVBUFFORCE
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSize, sizeof kSize) == 0 &&
      setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSize, sizeof kSize) == 0) {
    return;
  }
#endif
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSize, sizeof kSize);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSize, sizeof kSize);
}

}  // namespace tessarel::transport::detail
