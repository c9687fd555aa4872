#pragma once
// Test doubles for discovery: a listener that records every event and a clock that records the
// scan's pauses. The back end and its notice channel are tests/support/fake_transport.h's.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/listeners.h"
#include "support/fake_transport.h"
#include "support/wait.h"

namespace orbitrack::testing {

struct DiscoveryEvent {
  enum class Kind { kArrival, kRemoval };
  Kind kind;
  std::string path;
  std::int32_t variant;
  std::thread::id thread;
};

// Records arrivals and removals. An arrival for holdPath blocks until release(), so that a test
// can act while the scan is in the middle of its announcements.
class RecordingListener final : public DeviceDiscoveryListener {
 public:
  void onDeviceArrival(DeviceEntry entry, std::string devicePath) override {
    std::unique_lock<std::mutex> lock(mutex_);
    events_.push_back({DiscoveryEvent::Kind::kArrival, devicePath, entry.protocolVariant, std::this_thread::get_id()});
    cv_.notify_all();
    if (!holdPath_.empty() && devicePath == holdPath_) {
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      holding_ = false;
    }
  }
  void onDeviceRemoval(DeviceEntry entry, std::string devicePath) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(
        {DiscoveryEvent::Kind::kRemoval, std::move(devicePath), entry.protocolVariant, std::this_thread::get_id()});
    cv_.notify_all();
  }

  void holdArrivalOf(std::string path) {
    std::lock_guard<std::mutex> guard(mutex_);
    holdPath_ = std::move(path);
    released_ = false;
  }
  [[nodiscard]] bool waitHolding() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return holding_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  [[nodiscard]] bool waitEvents(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
  }
  [[nodiscard]] std::vector<DiscoveryEvent> events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<DiscoveryEvent> events_;
  std::string holdPath_;
  bool holding_ = false;
  bool released_ = true;
};

// Virtual time that records each pause; a pause returns at once unless the stop signal is raised.
class RecordingClock final : public Clock {
 public:
  std::int64_t nowMs() override { return 1; }
  bool pause(std::int64_t ms, StopSignal& stop) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      pauses_.push_back(ms);
    }
    std::this_thread::yield();
    return stop.raised();
  }
  // Discovery only pauses; a connection's writer would spin on this.
  bool waitUntil(std::int64_t, StopSignal& stop) override {
    std::this_thread::yield();
    return stop.raised();
  }
  [[nodiscard]] std::vector<std::int64_t> pauses() {
    std::lock_guard<std::mutex> guard(mutex_);
    return pauses_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    pauses_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::int64_t> pauses_;
};

}  // namespace orbitrack::testing
