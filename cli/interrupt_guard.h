#pragma once
// Ctrl+C and its kin, counted by the system's handler and taken by the main thread, so that an
// upgrade is never cut short by one keystroke. POSIX: SIGINT and SIGTERM
// (interrupt_guard_posix.cpp); Windows: the console's control events (interrupt_guard_windows.cpp).
// One guard at a time; the handlers in place before it come back when it goes.
#include <memory>

namespace orbitrack {

class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Main thread: interrupts that came since the last call.
  int take();

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace orbitrack
