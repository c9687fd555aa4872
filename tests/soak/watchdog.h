#pragma once
// Ends the process when a cycle runs past its limit, so that a hang shows as a message naming the
// cycle and what it was waiting for instead of a run that never ends. The cycle's own waits have
// shorter limits; this catches a call that never returns.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace orbitrack::soak {

class Watchdog {
 public:
  explicit Watchdog(int limitSeconds) : limit_(limitSeconds), thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the limit for one cycle ("cycle 17 (refused)").
  void arm(std::string cycle) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      armed_ = true;
      cycle_ = std::move(cycle);
      step_ = "starting";
      deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(limit_);
    }
    cv_.notify_all();
  }
  // What the cycle is doing now, for the message.
  void step(std::string what) {
    std::lock_guard<std::mutex> guard(mutex_);
    step_ = std::move(what);
  }
  void disarm() {
    std::lock_guard<std::mutex> guard(mutex_);
    armed_ = false;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (!armed_) {
        cv_.wait(lock);
        continue;
      }
      const auto deadline = deadline_;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && armed_ && deadline_ == deadline) {
        std::fflush(stdout);
        std::fprintf(stderr, "soak: FAILED: %s hangs: no end within %d s, while %s\n", cycle_.c_str(), limit_,
                     step_.c_str());
        std::fflush(stderr);
        std::_Exit(3);
      }
    }
  }

  const int limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool armed_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::string cycle_;
  std::string step_;
  std::thread thread_;  // last: starts after every other member is ready
};

}  // namespace orbitrack::soak
