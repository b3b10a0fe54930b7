/*
 * Moves QUIC datagrams through UDP sockets with raw system calls, many per call where the kernel
 * allows it. Buffer sizes and coalescing are socket options whose failures are ignored, because
 * plain sends and receives work without them. Sending takes one contiguous buffer plus a segment
 * size, and receiving reports its result in the same shape, so a batch is cut up the same way in
 * both directions. No state is kept between calls.
 */
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "socket_options.hpp"

namespace tessarel::transport::detail {

void set_large_buffers(boost::asio::ip::udp::socket& socket) {
  constexpr int kSize = 8 * 1024 * 1024;
  const int fd = socket.native_handle();
  // Without privileges the kernel caps the size (rmem_max); SO_*BUFFORCE
  // lifts that cap where allowed.
#ifdef SO_RCVBUFFORCE
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSize, sizeof kSize) == 0 &&
      setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSize, sizeof kSize) == 0) {
    return;
  }
#endif
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSize, sizeof kSize);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSize, sizeof kSize);
}

// Once this is on, a read may hold several datagrams back to back, so the reader has to split it
// by the segment size from receive_segments.
void enable_receive_offload(boost::asio::ip::udp::socket& socket) {
#ifdef UDP_GRO
  const int one = 1;
  setsockopt(socket.native_handle(), IPPROTO_UDP, UDP_GRO, &one, sizeof one);
#else
  (void)socket;
#endif
}

SendStatus send_segments(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp::endpoint& to,
                         std::span<const std::uint8_t> data, std::size_t segment) {
#ifdef UDP_SEGMENT
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  // The kernel does the splitting: 3000 bytes with a segment of 1452 leave as 1452, 1452 and 96. A
  // payload that fits one segment goes out as a plain send without the control message.
  if (data.size() > segment) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  }
  for (;;) {
    if (sendmsg(socket.native_handle(), &msg, 0) >= 0) return SendStatus::sent;
    if (errno == EINTR) continue;
    // Only a batch can be reported as unsupported. A single datagram failing with the same errno
    // counts as dropped, so a caller falling back to one-by-one sends is not told to fall back
    // again.
    if (data.size() > segment && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
      return SendStatus::unsupported;
    }
    // A full buffer drops the datagrams; QUIC recovers them as losses.
    return SendStatus::dropped;
  }
#else
  if (data.size() > segment) return SendStatus::unsupported;
  boost::system::error_code ec;
  socket.send_to(boost::asio::buffer(data.data(), data.size()), to, 0, ec);
  return ec ? SendStatus::dropped : SendStatus::sent;
#endif
}

Received receive_segments(boost::asio::ip::udp::socket& socket, std::span<std::uint8_t> buf,
                          boost::asio::ip::udp::endpoint& from) {
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_name = from.data();
  msg.msg_namelen = static_cast<socklen_t>(from.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Errors look the same to the caller as an empty queue: bytes is 0.
  if (n <= 0) return {};
  // The kernel wrote the address straight into the endpoint's storage, so its length must be set
  // to match the family received.
  from.resize(msg.msg_namelen);
  // Without a GRO message the whole read is one datagram, so segment starts out equal to bytes.
  Received r{static_cast<std::size_t>(n), static_cast<std::size_t>(n)};
#ifdef UDP_GRO
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof size);
      if (size > 0) r.segment = static_cast<std::size_t>(size);
    }
  }
#endif
  return r;
}

}  // namespace tessarel::transport::detail
