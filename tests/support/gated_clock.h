#pragma once
// Test clocks that the test lets go: the writer's waits and pauses end only when the test says so,
// so that what a test checks never depends on how fast its own thread runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "support/wait.h"

namespace orbitrack::testing {

// A clock whose pauses (the writer's start-up delay first of all) wait until the test lets them
// go, so that a test queues everything it means to before the first send cycle, however slowly
// its own thread runs. Time itself is the inner clock's.
class HeldStartClock final : public Clock {
 public:
  explicit HeldStartClock(Clock& inner) : inner_(inner) {}
  std::int64_t nowMs() override { return inner_.nowMs(); }
  bool pause(std::int64_t ms, StopSignal& stop) override {
    while (!letGo_.load()) {
      if (stop.waitFor(1)) return true;
    }
    return inner_.pause(ms, stop);
  }
  bool waitUntil(std::int64_t deadlineMs, StopSignal& signal) override { return inner_.waitUntil(deadlineMs, signal); }
  void letGo() { letGo_ = true; }

 private:
  Clock& inner_;
  std::atomic<bool> letGo_{false};
};

// Virtual time that moves only when the test lets it: a wait for a deadline ends on a notice, or
// when the test releases it, which moves the time to that deadline. So the reader always hands
// an answer over before the writer's pace can run out, however slow the machine.
class GatedClock final : public Clock {
 public:
  std::int64_t nowMs() override { return now_.load(); }
  bool pause(std::int64_t ms, StopSignal& stop) override {
    now_ += ms;
    return stop.raised();
  }
  bool waitUntil(std::int64_t deadlineMs, StopSignal& signal) override {
    deadline_ = deadlineMs;
    waiting_ = true;
    for (;;) {
      const auto wake = signal.waitForNotice(std::chrono::milliseconds(1));
      if (wake != StopSignal::Wake::timeUp) {
        waiting_ = false;
        return wake == StopSignal::Wake::raised;
      }
      if (deadlineMs != kNoDeadline && released_.load()) {
        waiting_ = false;
        now_ = std::max(now_.load(), deadlineMs);
        released_ = false;  // last: release() returns once the wait is over
        return signal.raised();
      }
    }
  }
  [[nodiscard]] bool waiting() const { return waiting_.load(); }
  [[nodiscard]] std::int64_t deadline() const { return deadline_.load(); }
  void advance(std::int64_t ms) { now_ += ms; }
  // Ends the writer's current wait at its deadline; returns once it has.
  void release() {
    released_ = true;
    ASSERT_TRUE(testing::waitUntil([this] { return !released_.load(); }));
  }

 private:
  std::atomic<std::int64_t> now_{1};
  std::atomic<bool> waiting_{false};
  std::atomic<std::int64_t> deadline_{0};  // of the current or latest wait
  std::atomic<bool> released_{false};
};

}  // namespace orbitrack::testing
