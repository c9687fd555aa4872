#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "transport/wake_up.h"

namespace orbitrack {

WakeUp::WakeUp() : native_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeUp::~WakeUp() { close(); }

void WakeUp::close() {
  if (native_ >= 0) ::close(std::exchange(native_, kNone));
}

void WakeUp::signal() {
  const std::uint64_t one = 1;
  // Fails only when the counter is about to overflow, and then it is readable anyway.
  while (::write(native_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool WakeUp::consume() {
  std::uint64_t value = 0;
  ssize_t n;
  do {
    n = ::read(native_, &value, sizeof value);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof value);
}

}  // namespace orbitrack
