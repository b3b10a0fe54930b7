#pragma once
// Socket options that differ between operating systems.

#include <boost/asio/ip/udp.hpp>

namespace tessarel::transport::detail {

// Large kernel buffers: QUIC peers send in bursts.
void set_large_buffers(boost::asio::ip::udp::socket& socket);

}  // namespace tessarel::transport::detail
