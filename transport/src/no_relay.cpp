// The build without a relay library: endpoints use direct paths only.
#include "relay_hooks.hpp"

namespace tessarel::transport::detail {

std::unique_ptr<RelayLink> make_relay_link(EndpointHooks&, const EndpointConfig&, const crypto::SecretSeed&) {
  return nullptr;
}

}  // namespace tessarel::transport::detail
