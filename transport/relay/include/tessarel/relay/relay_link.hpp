#pragma once
// The endpoint's relay path: the home relay (the first configured relay to
// confirm us), relay connections to other relays on demand, pseudo-addresses
// per (relay URL, peer) for the QUIC core, and publication of the endpoint's
// address record once it is online.

#include <chrono>
#include <memory>

#include "relay_hooks.hpp"
#include "tessarel/relay/relay_client.hpp"

namespace tessarel::relay {

struct LinkTiming {
  RelayTiming relay;
  // Publication: a republish with no change, and the retry step after the
  // n-th failure in a row (n steps).
  std::chrono::milliseconds republish_interval{5 * 60 * 1000};
  std::chrono::milliseconds retry_step{1000};
};

// What a link can tell tests and tools about itself.
class RelayLinkStatus {
public:
  virtual ~RelayLinkStatus() = default;
  virtual std::string home_relay() const = 0;
  virtual unsigned publications() const = 0;
  virtual std::string last_publish_error() const = 0;
};

std::unique_ptr<transport::detail::RelayLink> make_relay_link_with(transport::detail::EndpointHooks& hooks,
                                                                   const transport::EndpointConfig& config,
                                                                   const crypto::SecretSeed& seed, LinkTiming timing);

}  // namespace tessarel::relay
