#include <windows.h>

#include <atomic>

#include "cli/interrupt_guard.h"

namespace orbitrack {

namespace {

std::atomic<int> pending{0};

// Runs on a thread the console starts. Ctrl+C and Ctrl+Break are counted and handled, so the
// process goes on; closing the console or logging off cannot be refused, so those are left to the
// system after being counted.
BOOL WINAPI onConsoleControl(DWORD event) {
  pending.fetch_add(1);
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

}  // namespace

struct InterruptGuard::Saved {};

InterruptGuard::InterruptGuard() : saved_(std::make_unique<Saved>()) {
  pending.store(0);
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

InterruptGuard::~InterruptGuard() { ::SetConsoleCtrlHandler(onConsoleControl, FALSE); }

int InterruptGuard::take() { return pending.exchange(0); }

}  // namespace orbitrack
