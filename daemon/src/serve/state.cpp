/*
 * Writes the shared state under the mutex that snapshot also takes.
 */
#include "serve/service.hpp"

namespace tessarel::serve {

void set_service_state(ServiceShared& status, ServiceState state) {
  std::lock_guard lock(status.mutex);
  status.state = std::move(state);
}

}  // namespace tessarel::serve
