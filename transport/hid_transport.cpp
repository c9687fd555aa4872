/*
 * Sorts errno values into open failures, supplies the default receiver lock and picks the
 * process's back end.
 */
#include "transport/hid_transport.h"

#include <cerrno>

#include "core/os.h"

namespace orbitrack::hid {

OpenError openErrorFromErrno(int systemCode) {
  switch (systemCode) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return {OpenFailure::notPresent, systemCode};
    case EACCES:
    case EPERM: return {OpenFailure::accessDenied, systemCode};
    case EBUSY: return {OpenFailure::busy, systemCode};
    // EADDRINUSE lands here too, which is why the Linux emulated lock tests for it after bind
    // before calling this.
    default: return {OpenFailure::other, systemCode};
  }
}

ReceiverLockResult Backend::lockReceiver(const std::string&) {
  // A plain base object holds nothing, but being non-null it keeps the rule that a result without
  // an error has a lock.
  return ReceiverLockResult::taken(std::make_unique<ReceiverLock>());
}

Backend& processBackend() {
  // Chosen once: every enumeration, notice and open of the process goes through the same back end.
  static const std::unique_ptr<Backend> backend = [] {
    os::Environment environment;
    const char* emulator = environment("ORBITRACK_EMULATOR");
    if (emulator != nullptr && *emulator != '\0') return createEmulatedBackend(emulator);
#ifdef _WIN32
    return createWindowsBackend();
#else
    return createHidrawBackend();
#endif
  }();
  return *backend;
}

}  // namespace orbitrack::hid
