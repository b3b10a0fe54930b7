#pragma once
// The operating-system-specific parts of the UDP driver: socket buffer
// sizes and batched sending and receiving (Linux GSO/GRO). Elsewhere these
// fall back to one datagram per call.

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessarel::transport::detail {

// Large kernel buffers: QUIC peers send in bursts.
void set_large_buffers(boost::asio::ip::udp::socket& socket);

// Lets one receive return several datagrams of one sender coalesced.
void enable_receive_offload(boost::asio::ip::udp::socket& socket);

enum class SendStatus { sent, dropped, unsupported };

// Sends `data` as datagrams of `segment` bytes each (the last may be
// shorter) to `to` in one system call. `unsupported`: send them one by one.
SendStatus send_segments(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp::endpoint& to,
                         std::span<const std::uint8_t> data, std::size_t segment);

struct Received {
  std::size_t bytes = 0;    // 0: nothing waiting
  std::size_t segment = 0;  // datagram size within a coalesced batch
};

// One datagram or one coalesced batch, without blocking.
Received receive_segments(boost::asio::ip::udp::socket& socket, std::span<std::uint8_t> buf,
                          boost::asio::ip::udp::endpoint& from);

}  // namespace tessarel::transport::detail
