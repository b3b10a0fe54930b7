// The endpoint: UDP sockets, routing datagrams to connections by connection
// id, accepting and dialling, and closing it all.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cstring>
#include <sstream>

#include "impl.hpp"
#include "socket_options.hpp"
#include "tessarel/runtime/spawn.hpp"

namespace tessarel::transport {

// Owns the UDP sockets and the optional relay, and shares them among QUIC connections on one
// strand. receive_loop and deliver pass datagrams to on_datagram, which finds the connection by
// its id or creates a server connection and queues it for accept_on_strand. Connections that read
// something collect in dirty, and flush_dirty lets them send afterwards through send_packets.
// connect_on_strand dials and waits for the handshake. close_on_strand ends the connections before
// it takes away the relay and sockets they send through.
EndpointImpl::EndpointImpl(boost::asio::any_io_executor ex, const crypto::SecretSeed& s, std::string a,
                           EndpointConfig c)
    : strand_(boost::asio::make_strand(ex)), seed(s), alpn(std::move(a)), config(std::move(c)) {
  id_ = crypto::ed25519_public_key(seed);
  crypto::random_bytes(reset_secret);
}

EndpointImpl::~EndpointImpl() { crypto::wipe(reset_secret.data(), reset_secret.size()); }

Result<void> EndpointImpl::open_sockets() {
  std::vector<udp::endpoint> wanted = config.bind_addresses;
  // By default both wildcard addresses are tried with port 0, so the system picks the ports and
  // local_endpoint reads them back. IPv4 comes first, because a failing IPv6 socket is forgiven
  // only when another is already open.
  const bool defaults = wanted.empty();
  if (defaults) {
    wanted = {udp::endpoint(boost::asio::ip::address_v4::any(), 0), udp::endpoint(boost::asio::ip::address_v6::any(), 0)};
  }
  for (const auto& address : wanted) {
    auto s = std::make_unique<UdpSocket>(strand_);
    boost::system::error_code ec;
    s->socket.open(address.protocol(), ec);
    // Keeps the IPv6 socket from taking IPv4 traffic too, which would clash with an IPv4 socket on
    // the same port.
    if (!ec && address.address().is_v6()) s->socket.set_option(boost::asio::ip::v6_only(true), ec);
    if (!ec) s->socket.bind(address, ec);
    if (!ec) s->socket.non_blocking(true, ec);
    if (!ec) s->local = s->socket.local_endpoint(ec);
    if (ec) {
      // Without explicit addresses, a host without IPv6 still gets IPv4.
      if (defaults && address.address().is_v6() && !sockets.empty()) continue;
      std::ostringstream text;
      text << "bind UDP " << address << ": " << ec.message();
      return fail(text.str());
    }
    detail::set_large_buffers(s->socket);
    detail::enable_receive_offload(s->socket);
    bound.push_back(s->local);
    sockets.push_back(std::move(s));
  }
  return {};
}

// The self parameter keeps the endpoint, and with it the socket behind s, alive for as long as the
// loop is suspended.
boost::asio::awaitable<void> EndpointImpl::receive_loop(std::shared_ptr<EndpointImpl> self, UdpSocket* s) {
  for (;;) {
    auto [ec] = co_await s->socket.async_wait(udp::socket::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (closed || !s->socket.is_open() || ec == boost::asio::error::operation_aborted) break;
    // Take what has queued up before writing, so replies coalesce.
    for (int i = 0; i < 64 && !closed; ++i) {
      udp::endpoint from;
      const auto r = detail::receive_segments(s->socket, s->buffer, from);
      if (r.bytes == 0) break;
      // One read may return several datagrams joined together, segment bytes each, with a shorter
      // last one: 3100 bytes with segment 1200 split into 1200, 1200 and 700.
      for (std::size_t off = 0; off < r.bytes && !closed; off += r.segment) {
        on_datagram(s, s->local, from, {s->buffer.data() + off, std::min(r.segment, r.bytes - off)});
      }
    }
    flush_dirty();
  }
  (void)self;
}

void EndpointImpl::deliver(const udp::endpoint& pseudo_remote, std::span<const std::uint8_t> datagram) {
  if (closed) return;
  on_datagram(nullptr, detail::relay_local_address(), pseudo_remote, datagram);
  flush_dirty();
}

void EndpointImpl::on_datagram(UdpSocket* s, const udp::endpoint& local, const udp::endpoint& remote,
                               std::span<const std::uint8_t> data) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), detail::kCidLength) != 0) return;
  const std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = by_cid.find(key); it != by_cid.end()) {
    // A copy, not a reference into the map: on_packet may unregister the id and erase this very
    // entry.
    auto c = it->second;
    // Until the handshake is done a connection lives on one path; the same
    // Initial arriving on another path is a duplicate.
    if (c->state == ConnState::handshaking && (c->local != local || c->remote != remote)) return;
    c->on_packet(local, remote, data);
    return;
  }
  // With a full accept queue, packets for unknown ids are dropped before any state is created for
  // them. Known connections were served above.
  if (closed || accept_queue.size() >= detail::kMaxPendingIncoming) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  auto c = std::make_shared<ConnectionImpl>(shared_from_this(), detail::Role::server);
  if (!c->init_server(hd, local, remote, s)) {
    for (const auto& k : c->cids) unregister_cid(k);
    return;
  }
  // Listed before the first packet is read, so that release can remove it through forget if that
  // packet already ends it.
  conns.push_back(c);
  c->on_packet(local, remote, data);
  if (c->state == ConnState::closed) return;
  accept_queue.push_back(c);
  detail::wake(notifier);
}

void EndpointImpl::flush_dirty() {
  // The list is taken over as a whole and each flag is cleared before its flush, so a connection
  // marked during the loop joins the next round.
  auto batch = std::move(dirty);
  dirty.clear();
  for (auto& c : batch) {
    c->dirty = false;
    c->flush();
  }
}

void EndpointImpl::send_packets(ConnectionImpl& c, const udp::endpoint& to, std::span<const std::uint8_t> data,
                                std::size_t segment) {
  if (detail::is_relay_address(to)) {
    if (!relay) return;
    // The relay takes single datagrams, so a joined batch is split again at segment bytes.
    for (std::size_t off = 0; off < data.size(); off += segment) {
      relay->send(to, data.subspan(off, std::min(segment, data.size() - off)));
    }
    return;
  }
  if (c.socket == nullptr || !c.socket->socket.is_open()) return;
  auto& socket = c.socket->socket;
  // Any result but unsupported settles the batch, failures included, since QUIC recovers lost
  // packets. Unsupported turns joined sending off for the whole endpoint, and this batch goes out
  // one datagram at a time.
  if (gso && detail::send_segments(socket, to, data, segment) != detail::SendStatus::unsupported) return;
  gso = false;
  for (std::size_t off = 0; off < data.size(); off += segment) {
    detail::send_segments(socket, to, data.subspan(off, std::min(segment, data.size() - off)), segment);
  }
}

void EndpointImpl::send_packet(ConnectionImpl& c, const ngtcp2_path& path, std::span<const std::uint8_t> data) {
  udp::endpoint to;
  if (path.remote.addrlen > to.capacity()) return;
  std::memcpy(to.data(), path.remote.addr, path.remote.addrlen);
  to.resize(path.remote.addrlen);
  // The segment equals the full size, so the data goes out as one datagram.
  send_packets(c, to, data, data.size());
}

void EndpointImpl::register_cid(std::string cid, const std::shared_ptr<ConnectionImpl>& c) {
  by_cid[std::move(cid)] = c;
}

void EndpointImpl::unregister_cid(const std::string& cid) { by_cid.erase(cid); }

void EndpointImpl::forget(ConnectionImpl* c) {
  std::erase_if(conns, [c](const auto& p) { return p.get() == c; });
  std::erase_if(accept_queue, [c](const auto& p) { return p.get() == c; });
}

boost::asio::awaitable<Result<std::shared_ptr<ConnectionImpl>>> EndpointImpl::connect_on_strand(RemoteAddress to,
                                                                                                std::string dial_alpn) {
  if (closed) co_return fail("endpoint closed");
  if (dial_alpn.empty()) co_return fail("connect: empty ALPN");
  std::optional<udp::endpoint> remote;
  UdpSocket* socket = nullptr;
  udp::endpoint local;
  // Takes the first direct address for which a socket of the same family exists; the others are
  // not tried afterwards. The relay is used only when no direct address fits.
  for (const auto& address : to.direct) {
    for (auto& s : sockets) {
      if (s->local.address().is_v4() == address.address().is_v4()) {
        remote = address;
        socket = s.get();
        local = s->local;
        break;
      }
    }
    if (remote) break;
  }
  if (!remote && to.relay_url && relay) {
    remote = relay->pseudo_address_for(to.id, *to.relay_url);
    local = detail::relay_local_address();
  }
  if (!remote) {
    if (to.direct.empty() && !to.relay_url) co_return fail("connect: no address for " + crypto::to_hex(to.id));
    co_return fail("connect: no usable path to " + crypto::to_hex(to.id));
  }
  auto c = std::make_shared<ConnectionImpl>(shared_from_this(), detail::Role::client);
  if (auto r = c->init_client(to.id, dial_alpn, local, *remote, socket); !r) {
    for (const auto& k : c->cids) unregister_cid(k);
    co_return fail_with_context("connect", r.error());
  }
  conns.push_back(c);
  // Sends the first Initial; no packet has arrived yet that would cause a flush.
  c->flush();
  // The handle first: if this wait is cancelled, dropping it closes the
  // attempt.
  auto handle = c->app_handle();
  auto ready = [&] { return c->state != ConnState::handshaking; };
  while (c->state == ConnState::handshaking) {
    if (!co_await c->notifier->wait(ready)) co_return fail("connect cancelled");
  }
  if (c->state != ConnState::established) {
    if (c->handshake_error) co_return fail(*c->handshake_error);
    co_return fail(c->error_text());
  }
  co_return handle;
}

boost::asio::awaitable<std::shared_ptr<ConnectionImpl>> EndpointImpl::accept_on_strand() {
  auto ready = [&] { return closed || !accept_queue.empty(); };
  for (;;) {
    if (closed) co_return nullptr;
    if (!accept_queue.empty()) {
      auto c = accept_queue.front();
      accept_queue.pop_front();
      // The connection may still be in its handshake here, since on_datagram queues it right after
      // its first packet.
      co_return c->app_handle();
    }
    if (!co_await notifier->wait(ready)) co_return nullptr;
  }
}

boost::asio::awaitable<void> EndpointImpl::close_on_strand() {
  if (closed) co_return;
  // Set before the first suspension, so a second call returns at once and the loops, accept and
  // dialling see the end.
  closed = true;
  detail::wake(notifier);
  // A copy, because endpoint_close reaches forget, which erases from conns during the loop.
  auto all = conns;
  for (auto& c : all) c->endpoint_close();
  accept_queue.clear();
  if (relay) {
    co_await relay->close();
    relay.reset();
  }
  for (auto& s : sockets) {
    boost::system::error_code ec;
    s->socket.close(ec);
  }
  by_cid.clear();
  // Let handlers already queued on the strand (a relayed datagram posted
  // before the link closed) run while this object is certainly alive.
  co_await boost::asio::post(strand_, boost::asio::use_awaitable);
}

boost::asio::awaitable<void> EndpointImpl::online_on_strand() {
  if (relay) co_await relay->online();
}

// A destructor cannot wait, so closing runs as a detached task on the strand. Its keep parameter
// holds the endpoint until close_on_strand has finished.
EndpointGuard::~EndpointGuard() {
  auto task = ep->close_on_strand();
  runtime::spawn_detached(ep->strand_, [](std::shared_ptr<EndpointImpl> keep, boost::asio::awaitable<void> t)
                                           -> boost::asio::awaitable<void> {
    co_await std::move(t);
    (void)keep;
  }(ep, std::move(task)));
}

}  // namespace tessarel::transport
