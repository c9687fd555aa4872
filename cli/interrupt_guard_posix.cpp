/*
 * Both signals feed one process-wide atomic counter, which the handler increments and take()
 * drains.
 */
#include <signal.h>

#include <atomic>

#include "cli/interrupt_guard.h"

namespace orbitrack {

namespace {
std::atomic<int> pending{0};
}

struct InterruptGuard::Saved {
  struct sigaction interrupt {};
  struct sigaction terminate {};
};

InterruptGuard::InterruptGuard() : saved_(std::make_unique<Saved>()) {
  pending.store(0);
  // Zeroed flags leave out SA_RESTART, so a blocking system call that a signal interrupts may fail
  // with EINTR.
  struct sigaction action {};
  action.sa_handler = [](int) { pending.fetch_add(1); };
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &saved_->interrupt);
  sigaction(SIGTERM, &action, &saved_->terminate);
}

InterruptGuard::~InterruptGuard() {
  sigaction(SIGINT, &saved_->interrupt, nullptr);
  sigaction(SIGTERM, &saved_->terminate, nullptr);
}

// Reads and clears in one step, so a signal arriving meanwhile isn't lost: two signals give 2,
// then 0.
int InterruptGuard::take() { return pending.exchange(0); }

}  // namespace orbitrack
