#include "transport/hid_transport.h"

#include <cstdlib>

namespace orbitrack::hid {

Backend& processBackend() {
  // Chosen once: every enumeration, notice and open of the process goes through the same back end.
  static const std::unique_ptr<Backend> backend = [] {
    const char* socket = std::getenv("ORBITRACK_EMULATOR");
    if (socket != nullptr && *socket != '\0') return createEmulatedBackend(socket);
    return createHidrawBackend();
  }();
  return *backend;
}

}  // namespace orbitrack::hid
