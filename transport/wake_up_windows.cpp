#include <windows.h>

#include "transport/wake_up.h"

namespace orbitrack {

// Auto-reset: the event stays signalled until one wait ends on it, then resets itself.
WakeUp::WakeUp() : native_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

WakeUp::~WakeUp() { close(); }

void WakeUp::close() {
  if (native_ != kNone) ::CloseHandle(std::exchange(native_, kNone));
}

void WakeUp::signal() { ::SetEvent(native_); }

bool WakeUp::consume() { return ::WaitForSingleObject(native_, 0) == WAIT_OBJECT_0; }

}  // namespace orbitrack
