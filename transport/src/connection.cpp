// One QUIC connection over ngtcp2: handshake, streams, flow control, close.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>

#include "impl.hpp"

namespace tessarel::transport {

namespace detail {

// Drives one QUIC connection through ngtcp2, with GnuTLS for the handshake. Datagrams enter at
// on_packet; ngtcp2 reports their contents through Callbacks, which update the connection and its
// StreamImpl objects and wake waiters. after_read then marks the connection dirty for the
// endpoint, whose later flush packs queued stream data into packets and arms the timer. The end
// comes through closing (our close, repeated on demand) or draining (the peer's close), or at once
// when the connection is lost, and release then cuts it off from the endpoint. init_server or
// init_client must succeed before packets are read or flushed.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Callers change the shared state first and wake afterwards, so a waiter that checks its condition
// again finds the new value.
void wake(const std::shared_ptr<runtime::Notifier>& n) {
  std::lock_guard lock(n->mutex());
  n->notify_all_locked();
}

}  // namespace detail

namespace {

// Connection ids are raw bytes that may contain zeros, so the length is explicit.
// EndpointImpl::on_datagram builds its lookup key in the same way; the two must agree byte for
// byte or packets no longer find their connection.
std::string cid_key(const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); }

// The path only points into the two endpoints, so both must outlive its use. ngtcp2 takes
// non-const address pointers, hence the casts.
ngtcp2_path make_path(const udp::endpoint& local, const udp::endpoint& remote) {
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return path;
}

// GnuTLS returns a null name for an alert it does not know; the number alone is shown then.
std::string alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  std::string out = "TLS alert " + std::to_string(alert);
  if (name != nullptr) out += std::string(" (") + name + ")";
  return out;
}

// A transport error code as text; crypto errors carry a TLS alert.
std::string transport_error_text(std::uint64_t code) {
  // QUIC reserves 0x100 to 0x1ff for TLS alerts, with the alert in the low byte: 0x128 less 0x100
  // leaves 0x28, which is alert 40, handshake_failure.
  if (code >= 0x100 && code <= 0x1ff) return alert_text(static_cast<std::uint8_t>(code - 0x100));
  return "transport error " + std::to_string(code);
}

std::string with_reason(std::string head, const std::string& reason) {
  if (reason.empty()) return head;
  return head + ": " + reason;
}

// The pointer is the plain this that the constructor and the init methods handed out, so it is
// valid only while the ConnectionImpl lives.
ConnectionImpl* from_user(void* user_data) { return static_cast<ConnectionImpl*>(user_data); }

}  // namespace

// ngtcp2's callbacks, as friends of ConnectionImpl.
struct Callbacks {
  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    crypto::random_bytes({dest, len});
  }

  // Supplies a further id under which the peer may address us. The reset token is derived from the
  // endpoint's secret and the id, so the same pair gives the same token again. The id is
  // registered before returning, because packets can arrive under it as soon as the peer learns of
  // it.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void* user_data) {
    auto* c = from_user(user_data);
    auto ep = c->endpoint.lock();
    if (!ep) return NGTCP2_ERR_CALLBACK_FAILURE;
    crypto::random_bytes({cid->data, cidlen});
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, ep->reset_secret.data(), ep->reset_secret.size(), cid) !=
        0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->register_cid(*cid);
    return 0;
  }

  // ngtcp2 is done with this id, so it leaves both the list that release walks and the endpoint's
  // routing table.
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto* c = from_user(user_data);
    const auto key = cid_key(*cid);
    std::erase(c->cids, key);
    if (auto ep = c->endpoint.lock()) ep->unregister_cid(key);
    return 0;
  }

  // Settles identity and protocol before the connection counts as established. A failure makes
  // ngtcp2_conn_read_pkt return an error while state is still handshaking, and fail_connection
  // turns that into a handshake_failure alert for the peer.
  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto* c = from_user(user_data);
    // The key is read after the handshake, so the peer has proved it owns
    // it (CertificateVerify) by now.
    auto key = detail::tls_peer_key(c->tls);
    if (!key) return NGTCP2_ERR_CALLBACK_FAILURE;
    // Only init_client sets expected_id. A server has no key to expect and just records whichever
    // one the peer proved in remote_id.
    if (c->expected_id && *key != *c->expected_id) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (detail::tls_selected_alpn(c->tls) != c->alpn) return NGTCP2_ERR_CALLBACK_FAILURE;
    c->remote_id = *key;
    c->state = ConnState::established;
    detail::wake(c->notifier);
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    auto* c = from_user(user_data);
    // Unidirectional streams get no StreamImpl, so their user data stays null and recv_stream_data
    // discards their bytes.
    if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
    auto s = c->add_stream(stream_id);
    // The stream is now owned by both streams and incoming, so one that closes before it is taken
    // from incoming is still there to be read.
    c->incoming.push_back(std::move(s));
    detail::wake(c->notifier);
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user_data, void* stream_user_data) {
    auto* c = from_user(user_data);
    auto* s = static_cast<StreamImpl*>(stream_user_data);
    if (s == nullptr) {
      // A unidirectional stream: nothing reads those, give the credit back.
      ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    // No credit is returned here for buffered bytes, so unread data goes on counting against the
    // flow-control windows. After a stop the bytes are dropped and their connection credit is
    // given back at once; otherwise discarded data would use up the window that the other streams
    // share.
    if (len > 0) {
      if (s->rx_stopped) {
        ngtcp2_conn_extend_max_offset(conn, len);
      } else {
        s->rx.emplace_back(data, data + len);
        s->rx_buffered += len;
      }
    }
    // The end of the stream can arrive without any data, so the flag is checked apart from the
    // length.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    (void)c;
    detail::wake(s->notifier);
    return 0;
  }

  // ngtcp2 does not copy stream data and may send it again from the same memory, so a chunk stays
  // in tx until it is acknowledged to its end. With chunks 0 to 1000 and 1000 to 1500, an
  // acknowledgement up to 1200 frees only the first; the second goes once tx_acked reaches 1500.
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void*,
                                      void* stream_user_data) {
    auto* s = static_cast<StreamImpl*>(stream_user_data);
    if (s == nullptr) return 0;
    s->tx_acked = std::max(s->tx_acked, offset + len);
    while (!s->tx.empty() && s->tx.front().offset + s->tx.front().data.size() <= s->tx_acked) s->tx.pop_front();
    detail::wake(s->notifier);
    return 0;
  }

  // The closed flag is set before the map entry goes, since erasing it may destroy the StreamImpl.
  // If send_queue still holds the stream, flush sees the flag and drops it.
  static int stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                          void* stream_user_data) {
    auto* c = from_user(user_data);
    if (auto* s = static_cast<StreamImpl*>(stream_user_data)) {
      s->closed = true;
      detail::wake(s->notifier);
    }
    // Let the peer open another stream in its place.
    if (ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(conn, stream_id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    c->streams.erase(stream_id);
    return 0;
  }

  // The peer gave up its sending side. Only our receiving half is marked, with the peer's code;
  // our own sending carries on.
  static int stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void*,
                          void* stream_user_data) {
    if (auto* s = static_cast<StreamImpl*>(stream_user_data)) {
      s->rx_reset = code;
      detail::wake(s->notifier);
    }
    return 0;
  }

  // Counterpart of the blocked case in flush, which takes a stream off the send queue when its
  // window is used up. More window has now been granted, so it queues again. The map lookup turns
  // the raw pointer into the shared_ptr that the queue holds.
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data,
                                    void* stream_user_data) {
    auto* c = from_user(user_data);
    auto* s = static_cast<StreamImpl*>(stream_user_data);
    if (s == nullptr) return 0;
    auto it = c->streams.find(s->id);
    if (it != c->streams.end()) c->enqueue_send(it->second);
    return 0;
  }

  // The peer now allows us more streams, so whoever waits on the connection for that can try
  // again.
  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    detail::wake(from_user(user_data)->notifier);
    return 0;
  }

  // The crypto helpers get from the TLS session to the connection through this. It reads conn at
  // the time of the call, so conn_ref can be set up in the constructor while conn is still unset.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return from_user(ref->user_data)->conn; }

  // Runs inside the handshake when the peer's certificate arrived.
  static int verify(gnutls_session_t session) {
    // The session pointer must be the conn_ref of the ConnectionImpl, so it cannot carry anything
    // else.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = from_user(ref->user_data);
    auto key = detail::tls_peer_key(session);
    if (!key) {
      // The failed handshake yields only a TLS alert, so the precise reason is kept here and
      // fail_connection prefers it to the alert's text. The nonzero return makes GnuTLS abort the
      // handshake.
      c->verify_failure = "the peer presented no Ed25519 raw public key";
      return -1;
    }
    if (c->expected_id && *key != *c->expected_id) {
      c->verify_failure = "the remote's key " + crypto::to_hex(*key) + " is not the dialled id";
      return -1;
    }
    return 0;
  }
};

gnutls_certificate_verify_function* tls_verify_callback() { return &Callbacks::verify; }

// conn_ref stores the address of this object, and ngtcp2 gets the same pointer as user data, so
// the object must stay where it is. Strand and timer are tied to the endpoint's strand, so
// handlers of the connection and the endpoint do not run at the same time.
ConnectionImpl::ConnectionImpl(const std::shared_ptr<EndpointImpl>& ep, detail::Role r)
    : endpoint(ep), strand(ep->strand_), role(r), timer(ep->strand_) {
  conn_ref.get_conn = &Callbacks::get_conn;
  conn_ref.user_data = this;
}

// Either pointer may be null when an init method failed halfway. The ngtcp2 connection goes first
// because it holds the TLS session as its native handle.
ConnectionImpl::~ConnectionImpl() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
  if (tls != nullptr) gnutls_deinit(tls);
}

ngtcp2_callbacks ConnectionImpl::callbacks() const {
  ngtcp2_callbacks cb{};
  // A client opens the handshake and may be told to retry; a server derives its first keys from
  // the client's Initial packet. The remaining callbacks serve both roles.
  if (role == detail::Role::client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &Callbacks::rand;
  cb.get_new_connection_id = &Callbacks::get_new_connection_id;
  cb.remove_connection_id = &Callbacks::remove_connection_id;
  cb.handshake_completed = &Callbacks::handshake_completed;
  cb.stream_open = &Callbacks::stream_open;
  cb.recv_stream_data = &Callbacks::recv_stream_data;
  cb.acked_stream_data_offset = &Callbacks::acked_stream_data_offset;
  cb.stream_close = &Callbacks::stream_close;
  cb.stream_reset = &Callbacks::stream_reset;
  cb.extend_max_stream_data = &Callbacks::extend_max_stream_data;
  cb.extend_max_local_streams_bidi = &Callbacks::extend_max_local_streams_bidi;
  return cb;
}

void ConnectionImpl::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const {
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the timestamps passed to ngtcp2 later, since it compares
  // them.
  settings.initial_ts = detail::now_ts();
  settings.max_tx_udp_payload_size = detail::kMaxUdpPayload;
  settings.no_pmtud = 1;
  settings.handshake_timeout = detail::kHandshakeTimeout;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = detail::kStreamWindow;
  params.initial_max_stream_data_bidi_remote = detail::kStreamWindow;
  // No credit and, below, no stream count: the peer is not allowed to open unidirectional streams
  // at all.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = detail::kConnectionWindow;
  // QUIC counts this limit over the whole connection, not over open streams. stream_close
  // therefore adds one for each finished stream of the peer: a limit of 100 becomes 103 after
  // three have closed, which still leaves at most 100 open.
  params.initial_max_streams_bidi = detail::kMaxConcurrentStreams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = detail::kIdleTimeout;
  params.active_connection_id_limit = 4;
}

// The object must already be owned by a shared_ptr, because register_cid calls shared_from_this.
// Ids are registered last, so the early failure returns leave nothing of this connection in the
// routing table.
Result<void> ConnectionImpl::init_server(const ngtcp2_pkt_hd& hd, const udp::endpoint& l, const udp::endpoint& r,
                                         UdpSocket* s) {
  auto ep = endpoint.lock();
  local = l;
  remote = r;
  socket = s;
  alpn = ep->alpn;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  settings.token = hd.token;
  // The client compares this with the destination id of its first Initial and abandons the
  // handshake if they differ.
  params.original_dcid = hd.dcid;
  ngtcp2_cid scid;
  scid.datalen = detail::kCidLength;
  crypto::random_bytes({scid.data, scid.datalen});
  // Binds a token to our first id, just as get_new_connection_id does for later ones.
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep->reset_secret.data(),
                                               ep->reset_secret.size(), &scid);
  const auto cb = callbacks();
  const auto path = make_path(local, remote);
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return fail(std::string("QUIC connection: ") + ngtcp2_strerror(rv));
  auto session = detail::make_tls_session(detail::Role::server, *ep->credentials, alpn, &conn_ref);
  if (!session) return fail(session.error());
  tls = *session;
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  ngtcp2_conn_set_keep_alive_timeout(conn, detail::kKeepAlive);
  // Duplicate Initials (one per address the client knows) carry the same
  // original DCID: route them here too.
  register_cid(hd.dcid);
  register_cid(scid);
  return {};
}

// The socket is null when the path runs over a relay; send_packets then chooses the relay by the
// remote address.
Result<void> ConnectionImpl::init_client(const PublicKey& id, const std::string& a, const udp::endpoint& l,
                                         const udp::endpoint& r, UdpSocket* s) {
  auto ep = endpoint.lock();
  local = l;
  remote = r;
  socket = s;
  alpn = a;
  expected_id = id;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  // A client invents the first destination id itself, and QUIC demands at least 8 unpredictable
  // bytes. It names the server's end, so only scid is registered for the packets that come back.
  dcid.datalen = 18;
  crypto::random_bytes({dcid.data, dcid.datalen});
  scid.datalen = detail::kCidLength;
  crypto::random_bytes({scid.data, scid.datalen});
  const auto cb = callbacks();
  const auto path = make_path(local, remote);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  this);
  if (rv != 0) return fail(std::string("QUIC connection: ") + ngtcp2_strerror(rv));
  auto session = detail::make_tls_session(detail::Role::client, *ep->credentials, alpn, &conn_ref);
  if (!session) return fail(session.error());
  tls = *session;
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  ngtcp2_conn_set_keep_alive_timeout(conn, detail::kKeepAlive);
  register_cid(scid);
  return {};
}

// The id is kept twice: cids lets release find the entries to remove, and the endpoint's table
// routes by them. The table owns a shared_ptr, so a registered id keeps the connection alive.
void ConnectionImpl::register_cid(const ngtcp2_cid& cid) {
  auto key = cid_key(cid);
  cids.push_back(key);
  if (auto ep = endpoint.lock()) ep->register_cid(std::move(key), shared_from_this());
}

// The caller must hold its own shared_ptr, since an error can lead to release, which drops the
// endpoint's references to this object.
void ConnectionImpl::on_packet(const udp::endpoint& l, const udp::endpoint& r, std::span<const std::uint8_t> data) {
  if (state == ConnState::closed) return;
  if (state == ConnState::closing) {
    // Answer anything that still arrives with our close again.
    if (auto ep = endpoint.lock(); ep && !close_packet.empty()) {
      const auto path = make_path(local, remote);
      ep->send_packet(*this, path, close_packet);
    }
    return;
  }
  // QUIC forbids sending in the draining state, so late packets are swallowed without an answer.
  if (state == ConnState::draining) return;
  const auto path = make_path(l, r);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data.data(), data.size(), detail::now_ts());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      on_peer_close();
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      // ngtcp2 asks for the connection to go silently, so there is no close packet and no drain
      // period. The texts are set before release, which fills in a general one only where none
      // exists.
      if (!close_info) close_info = CloseInfo{false, 0, {}, "connection lost: dropped"};
      if (state == ConnState::handshaking) handshake_error = Error("handshake failed: connection dropped");
      release();
    } else {
      fail_connection(rv);
    }
    return;
  }
  after_read();
}

void ConnectionImpl::after_read() {
  // handshake_completed ran inside ngtcp2_conn_read_pkt, and ngtcp2 does not allow writing from a
  // callback. A close that app_close put off is therefore carried out here.
  if (state == ConnState::established && pending_app_close) {
    auto [code, reason] = std::move(*pending_app_close);
    pending_app_close.reset();
    app_close(code, std::move(reason));
    return;
  }
  // The flag keeps the connection in the endpoint's list once, however many datagrams arrive in a
  // round, so flush_dirty answers them with one flush.
  if (!dirty) {
    if (auto ep = endpoint.lock()) {
      dirty = true;
      ep->dirty.push_back(shared_from_this());
    }
  }
}

// Turns an ngtcp2 error into a close for the peer and into texts for local callers. The handshake
// text depends on state, so it is set before send_close moves the state on.
void ConnectionImpl::fail_connection(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string what;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    // ngtcp2 sends nothing by itself here: tell the peer with the alert.
    const auto alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    what = verify_failure.empty() ? alert_text(alert) : verify_failure;
  } else if (liberr == NGTCP2_ERR_CALLBACK_FAILURE && state == ConnState::handshaking && tls != nullptr) {
    // A callback refused during the handshake, as handshake_completed does for a wrong key or
    // protocol. ngtcp2's own code would only say that a callback failed, so the peer gets an alert
    // instead.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, 40 /* handshake_failure */, nullptr, 0);
    what = "the peer's identity or protocol did not match";
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    what = ngtcp2_strerror(liberr);
  }
  if (state == ConnState::handshaking) handshake_error = Error("handshake failed: " + what);
  close_info = CloseInfo{false, ccerr.error_code, {}, "connection failed: " + what};
  send_close(ccerr);
}

void ConnectionImpl::on_peer_close() {
  ngtcp2_connection_close_error err;
  ngtcp2_conn_get_connection_close_error(conn, &err);
  const ngtcp2_connection_close_error* ccerr = &err;
  CloseInfo info;
  info.code = ccerr->error_code;
  info.reason.assign(reinterpret_cast<const char*>(ccerr->reason), ccerr->reasonlen);
  // Application codes have their own number space, so they are not run through
  // transport_error_text. Transport code 0 means an orderly close and is reported without a code.
  if (ccerr->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    info.application = true;
    info.message = "closed by peer: " + info.reason + " (code " + std::to_string(info.code) + ")";
  } else if (info.code == 0) {
    info.message = with_reason("closed by peer", info.reason);
  } else {
    info.message = with_reason("closed by peer with " + transport_error_text(info.code), info.reason);
  }
  if (state == ConnState::handshaking) {
    if (info.application) {
      handshake_error = Error("handshake refused by peer: " + info.message);
    } else {
      handshake_error = Error(with_reason("handshake refused by peer: " + transport_error_text(info.code), info.reason));
    }
  }
  close_info = std::move(info);
  state = ConnState::draining;
  // The ids stay registered for three probe timeouts, so that packets still in flight are absorbed
  // here and not taken for a new connection. A probe timeout of 100 ms gives 300 ms.
  drain_until = detail::now_ts() + 3 * ngtcp2_conn_get_pto(conn);
  wake_all();
  arm_timer();
}

void ConnectionImpl::send_close(const ngtcp2_connection_close_error& ccerr) {
  auto ep = endpoint.lock();
  if (ep && conn != nullptr) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // A buffer of its own, not the endpoint's shared tx_buffer: the finished packet is kept in
    // close_packet, and on_packet sends it again.
    std::vector<std::uint8_t> buf(detail::kMaxUdpPayload);
    const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr,
                                                      detail::now_ts());
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      close_packet = std::move(buf);
      ep->send_packet(*this, ps.path, close_packet);
    }
  }
  // Entered even when no packet could be written, so the drain timer still brings the connection
  // to its end. Without an ngtcp2 connection there is no probe timeout, and three seconds are
  // used.
  state = ConnState::closing;
  drain_until = detail::now_ts() + 3 * (conn != nullptr ? ngtcp2_conn_get_pto(conn) : NGTCP2_SECONDS);
  wake_all();
  arm_timer();
}

void ConnectionImpl::app_close(std::uint64_t code, std::string reason) {
  if (ended()) return;
  // Only the first request is kept, and after_read carries it out once state is established. If
  // the handshake fails instead, the connection ends with that error.
  if (state == ConnState::handshaking) {
    // A close during the handshake loses its reason on the wire: wait for
    // the handshake to finish.
    if (!pending_app_close) pending_app_close.emplace(code, std::move(reason));
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  close_info = CloseInfo{true, code, reason, "closed locally: " + reason + " (code " + std::to_string(code) + ")"};
  send_close(ccerr);
}

// The endpoint is about to shut its sockets, so the closing period is not waited out: one close
// packet is sent and release follows directly.
void ConnectionImpl::endpoint_close() {
  if (!ended()) {
    if (state == ConnState::handshaking) handshake_error = Error("handshake failed: endpoint closed");
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_NO_ERROR, nullptr, 0);
    close_info = CloseInfo{false, 0, {}, "closed locally: endpoint closed"};
    send_close(ccerr);
  }
  release();
}

// The last step for every ending; a second call returns at once. Existing error texts are kept, so
// the first cause is the one reported.
void ConnectionImpl::release() {
  if (state == ConnState::closed) return;
  if (state == ConnState::handshaking && !handshake_error) handshake_error = Error("handshake failed: connection lost");
  if (!close_info) close_info = CloseInfo{false, 0, {}, "connection lost"};
  state = ConnState::closed;
  timer.cancel();
  // This removes the references the endpoint holds through its id table and lists. The caller's
  // shared_ptr may be the last one left.
  if (auto ep = endpoint.lock()) {
    for (const auto& key : cids) ep->unregister_cid(key);
    ep->forget(this);
  }
  cids.clear();
  // State is already closed, so woken waiters see the end. It must come before the containers are
  // cleared, because it walks them to find the streams.
  wake_all();
  // Nothing calls into ngtcp2 from here on: streams the application still
  // holds keep their own state, the rest go.
  send_queue.clear();
  streams.clear();
  incoming.clear();
}

void ConnectionImpl::wake_all() {
  detail::wake(notifier);
  // A stream that is in both containers is woken twice, which costs nothing but a wake-up. One
  // that closed before it was taken is found only in incoming.
  for (auto& [id, s] : streams) detail::wake(s->notifier);
  for (auto& s : incoming) detail::wake(s->notifier);
}

std::string ConnectionImpl::error_text() const {
  if (!close_info) return "connection closed";
  // The word is added only where it is missing: "connection lost: timed out" stays as it is, while
  // "closed by peer" becomes "connection closed by peer".
  if (close_info->message.starts_with("connection")) return close_info->message;
  return "connection " + close_info->message;
}

// The queued flag keeps a stream in send_queue at most once. Whoever pops the stream must clear
// the flag, or it can never be queued again.
void ConnectionImpl::enqueue_send(const std::shared_ptr<StreamImpl>& s) {
  if (s->queued || !s->has_unsent() || s->closed) return;
  s->queued = true;
  send_queue.push_back(s);
}

void ConnectionImpl::schedule_flush() {
  if (flush_posted || ended()) return;
  flush_posted = true;
  // A continuation of this handler: runs after it on this thread, no wake-up.
  boost::asio::defer(strand, [self = shared_from_this()] {
    // Cleared before the flush, so a write made from then on can schedule another. Until then,
    // further calls share this one.
    self->flush_posted = false;
    self->flush();
  });
}

// Fills packets from the front of send_queue until ngtcp2 has nothing more to send or the packet
// limit is reached. tx_buffer belongs to the endpoint and is shared by its connections, so nothing
// may stay in it after the return.
void ConnectionImpl::flush() {
  if (ended() || conn == nullptr) return;
  auto ep = endpoint.lock();
  if (!ep) return;
  const ngtcp2_tstamp now = detail::now_ts();
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  // Limits one run to what congestion control wants sent in a burst: a quantum of 12000 bytes with
  // 1200-byte packets gives 10. At least one packet is allowed, so a small quantum cannot stall
  // sending.
  const std::size_t max_packets = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / max_udp, 1);
  auto& buf = ep->tx_buffer;
  // Packets of one size to one address go out together (GSO); a shorter
  // packet ends a batch.
  std::size_t batch = 0;
  std::size_t segment = 0;
  udp::endpoint batch_to;
  const auto send_batch = [&] {
    if (batch > 0) ep->send_packets(*this, batch_to, {buf.data(), batch}, segment);
    batch = 0;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t packets = 0;
  for (;;) {
    while (!send_queue.empty() && (!send_queue.front()->has_unsent() || send_queue.front()->closed ||
                                   send_queue.front()->tx_reset)) {
      send_queue.front()->queued = false;
      send_queue.pop_front();
    }
    std::shared_ptr<StreamImpl> s;
    if (!send_queue.empty()) s = send_queue.front();
    std::array<ngtcp2_vec, 16> vec{};
    std::size_t nvec = 0;
    // With this flag ngtcp2 leaves a packet open while it has room and returns
    // NGTCP2_ERR_WRITE_MORE, so the next stream can share it. Once no stream is left, the call
    // with stream id -1 completes the packet.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t stream_id = -1;
    std::uint64_t offered = 0;
    if (s) {
      stream_id = s->id;
      // Collects up to 16 pieces of data not yet sent. With chunks 0 to 1000 and 1000 to 1500 and
      // tx_sent at 1200, the first is passed over and the second gives its last 300 bytes,
      // skipping 200.
      for (auto& chunk : s->tx) {
        const auto end = chunk.offset + chunk.data.size();
        if (end <= s->tx_sent) continue;
        if (nvec == vec.size()) break;
        const auto skip = s->tx_sent > chunk.offset ? s->tx_sent - chunk.offset : 0;
        vec[nvec].base = chunk.data.data() + skip;
        vec[nvec].len = chunk.data.size() - skip;
        offered += vec[nvec].len;
        ++nvec;
      }
      // The end may be announced only if this offer reaches it. With tx_sent 1200 and 300 bytes
      // offered, tx_end must be 1500; if more than 16 pieces were waiting, the offer falls short
      // and FIN waits for a later round.
      if (s->fin_requested && s->tx_sent + offered == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Makes room for a full packet. While a packet is left open batch does not change, so this
    // cannot move the write position in the middle of one.
    if (batch + max_udp > buf.size()) send_batch();
    ngtcp2_ssize accepted = -1;
    const auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data() + batch, max_udp, &accepted, flags,
                                             stream_id, vec.data(), nvec, now);
    // accepted stays -1 when no stream data was taken. It can also be valid when n is
    // NGTCP2_ERR_WRITE_MORE, so progress is recorded before n is examined. A bare FIN counts as 0
    // accepted of 0 offered.
    if (s && accepted >= 0) {
      s->tx_sent += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(accepted) == offered) s->fin_sent = true;
      // Round robin: no stream starves the others.
      send_queue.pop_front();
      s->queued = false;
      enqueue_send(s);
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      // The stream must leave the queue, or the loop would offer it again forever. A blocked one
      // returns through extend_max_stream_data; the other two errors mean that its sending side is
      // over.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s && !send_queue.empty() && send_queue.front() == s) {
          send_queue.pop_front();
          s->queued = false;
        }
        // ngtcp2 shuts the send side by itself when the peer sent
        // STOP_SENDING (answering with RESET_STREAM); that is how we learn.
        if (s && n != NGTCP2_ERR_STREAM_DATA_BLOCKED && !s->tx_reset) {
          s->tx_stopped = true;
          detail::wake(s->notifier);
        }
        continue;
      }
      // Packets already finished go out ahead of the close that fail_connection sends.
      send_batch();
      fail_connection(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    udp::endpoint to;
    std::memcpy(to.data(), ps.path.remote.addr, ps.path.remote.addrlen);
    to.resize(ps.path.remote.addrlen);
    if (batch > 0 && to != batch_to) {
      // send_batch sets batch to zero, so the position of the new packet is saved first. With 2400
      // bytes waiting for the old address, the new packet lies at 2400 and moves to the front to
      // begin the next batch.
      const auto at = batch;
      send_batch();
      std::memmove(buf.data(), buf.data() + at, static_cast<std::size_t>(n));
    }
    if (batch == 0) {
      batch_to = to;
      segment = static_cast<std::size_t>(n);
    }
    batch += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < segment || batch / segment >= detail::kBatchPackets) send_batch();
    if (++packets >= max_packets) break;
  }
  send_batch();
  // Tells ngtcp2 when this burst left, so it can pace the next one. If the packet limit ended the
  // loop, the expiry read by arm_timer brings on_timer back to send the rest.
  ngtcp2_conn_update_pkt_tx_time(conn, now);
  arm_timer();
}

void ConnectionImpl::arm_timer() {
  if (state == ConnState::closed) return;
  // Once the connection is ending, only the drain deadline counts and ngtcp2's own timers no
  // longer matter.
  const ngtcp2_tstamp at = ended() ? drain_until : ngtcp2_conn_get_expiry(conn);
  // A timer that fires early is harmless (handle_expiry then does nothing
  // and we re-arm), so only an earlier expiry re-arms: ngtcp2 moves its
  // expiry with nearly every packet, and re-arming costs a system call.
  if (at >= timer_at) return;
  timer_at = at;
  // Setting a new expiry cancels the old wait, but a handler that was already queued still runs
  // without an error. The number lets it see that it is outdated. The weak pointer keeps a waiting
  // timer from holding the connection alive.
  const auto gen = ++timer_gen;
  timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  timer.async_wait([weak = weak_from_this(), gen](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->timer_gen != gen) return;
    // Reset first, since arm_timer ignores an expiry that is not earlier than timer_at and the old
    // value would block the next one.
    self->timer_at = UINT64_MAX;
    self->on_timer();
  });
}

void ConnectionImpl::on_timer() {
  if (state == ConnState::closed) return;
  if (ended()) {
    // An earlier ngtcp2 timer may fire first: the closing period runs on.
    if (detail::now_ts() < drain_until) {
      arm_timer();
      return;
    }
    release();
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn, detail::now_ts());
  // The peer has gone quiet, so no close packet is sent and there is nothing to drain.
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    const bool handshake = state == ConnState::handshaking;
    close_info = CloseInfo{false, 0, {}, handshake ? "connection lost: handshake timed out" : "connection lost: timed out"};
    if (handshake) handshake_error = Error("handshake failed: timed out");
    release();
    return;
  }
  if (rv != 0) {
    fail_connection(rv);
    return;
  }
  // Sends what the expiry made due, such as retransmissions, and arms the timer again at its end.
  flush();
}

// ngtcp2 keeps only the raw pointer and passes it to the stream callbacks. The map entry keeps the
// object alive for them until stream_close erases it.
std::shared_ptr<StreamImpl> ConnectionImpl::add_stream(std::int64_t id) {
  auto s = std::make_shared<StreamImpl>();
  s->conn = shared_from_this();
  s->id = id;
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  streams.emplace(id, s);
  return s;
}

// Handles given to the application share one AppGuard, while the pointer they show is the
// connection. When the last of them goes, the guard's destructor closes the connection, even
// though the endpoint still holds references of its own.
std::shared_ptr<ConnectionImpl> ConnectionImpl::app_handle() {
  auto guard = app_guard.lock();
  if (!guard) {
    guard = std::make_shared<AppGuard>(shared_from_this());
    app_guard = guard;
  }
  return std::shared_ptr<ConnectionImpl>(guard, this);
}

// Ties an application handle of the connection to the stream, so an application that keeps only
// the stream does not lose the connection under it.
std::shared_ptr<StreamImpl> ConnectionImpl::stream_handle(const std::shared_ptr<StreamImpl>& s) {
  struct Holder {
    std::shared_ptr<StreamImpl> stream;
    std::shared_ptr<ConnectionImpl> conn;
  };
  auto holder = std::make_shared<Holder>(Holder{s, app_handle()});
  return std::shared_ptr<StreamImpl>(holder, s.get());
}

// The last handle may be dropped on any thread, so the close is posted to the strand. The moved
// pointer keeps the connection alive until it runs; if the connection has already ended, app_close
// does nothing.
AppGuard::~AppGuard() {
  auto strand = conn->strand;
  boost::asio::post(strand, [c = std::move(conn)] { c->app_close(0, {}); });
}

}  // namespace tessarel::transport
