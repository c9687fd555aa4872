#pragma once
// The wake-up that every back end's waiting read and notice loop polls beside its own descriptor:
// a non-blocking eventfd that keeps a signal until a wait consumes it, so a wake-up that comes
// before the wait still ends it.
#include "core/unique_fd.h"

namespace orbitrack {

// A new wake descriptor; invalid when the system refuses one.
[[nodiscard]] UniqueFd makeWakeFd();
// Makes it readable (any thread).
void signalWakeFd(int fd);
// Makes it unreadable again; true when it had been signalled.
bool consumeWakeFd(int fd);

}  // namespace orbitrack
