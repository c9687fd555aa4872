#pragma once
// Test doubles for discovery: a HID back end with a settable enumeration, a notice channel that a
// test feeds on the discovery thread, a listener that records every event, and a clock that
// records the scan's pauses.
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
#include "transport/hid_transport.h"
#include "core/listeners.h"
#include "transport/notice_source.h"
#include "support/wait.h"

namespace orbitrack::testing {

// The notices a test injects. run() delivers them to the sink on the thread that called run()
// (the discovery thread) and blocks on a condition variable in between.
class NoticeChannel {
 public:
  enum class Kind { kAdded, kRemoved };

  // Queues a notice and returns at once.
  void post(Kind kind, std::string path) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back({kind, std::move(path)});
      ++posted_;
    }
    cv_.notify_all();
  }
  // Queues a notice and waits until the sink has handled it.
  [[nodiscard]] bool deliver(Kind kind, std::string path) {
    post(kind, std::move(path));
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t target = posted_;
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return handled_ >= target; });
  }
  // Waits until the sink has been called for the n-th notice (it may still be running).
  [[nodiscard]] bool waitStarted(std::uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= n; });
  }
  [[nodiscard]] bool waitHandled(std::uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return handled_ >= n; });
  }
  [[nodiscard]] std::thread::id runThread() {
    std::lock_guard<std::mutex> guard(mutex_);
    return runThread_;
  }
  [[nodiscard]] bool running() {
    std::lock_guard<std::mutex> guard(mutex_);
    return running_;
  }

  bool run(NoticeSink& sink) {
    std::unique_lock<std::mutex> lock(mutex_);
    runThread_ = std::this_thread::get_id();
    running_ = true;
    cv_.notify_all();
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) break;
      Notice notice = std::move(queue_.front());
      queue_.pop_front();
      ++started_;
      cv_.notify_all();
      lock.unlock();
      if (notice.kind == Kind::kAdded) {
        sink.onInterfaceAdded(std::move(notice.path));
      } else {
        sink.onInterfaceRemoved(std::move(notice.path));
      }
      lock.lock();
      ++handled_;
      cv_.notify_all();
    }
    running_ = false;
    return true;
  }
  void stop() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct Notice {
    Kind kind;
    std::string path;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Notice> queue_;
  std::uint64_t posted_ = 0;
  std::uint64_t started_ = 0;
  std::uint64_t handled_ = 0;
  bool stopped_ = false;
  bool running_ = false;
  std::thread::id runThread_;
};

class FakeNoticeSource final : public NoticeSource {
 public:
  explicit FakeNoticeSource(NoticeChannel& channel) : channel_(channel) {}
  bool run(NoticeSink& sink) override { return channel_.run(sink); }
  void stop() override { channel_.stop(); }

 private:
  NoticeChannel& channel_;
};

// A back end whose enumeration the test sets. Opening is not part of discovery and always fails.
// Must outlive the discovery that uses it (the notice source refers to its channel).
class FakeBackend final : public hid::Backend {
 public:
  bool init() override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++inits_;
    return false;  // discovery must carry on regardless
  }
  std::vector<hid::DeviceInfo> enumerate() override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++enumerations_;
    return records_;
  }
  hid::OpenResult openPath(const std::string&) override { return hid::OpenResult::failed(OpenFailure::notPresent); }
  std::unique_ptr<NoticeSource> createNoticeSource() override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++sourcesCreated_;
    return std::make_unique<FakeNoticeSource>(channel_);
  }

  void setRecords(std::vector<hid::DeviceInfo> records) {
    std::lock_guard<std::mutex> guard(mutex_);
    records_ = std::move(records);
  }
  [[nodiscard]] int inits() {
    std::lock_guard<std::mutex> guard(mutex_);
    return inits_;
  }
  [[nodiscard]] int enumerations() {
    std::lock_guard<std::mutex> guard(mutex_);
    return enumerations_;
  }
  [[nodiscard]] int sourcesCreated() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sourcesCreated_;
  }
  NoticeChannel& channel() { return channel_; }

 private:
  std::mutex mutex_;
  std::vector<hid::DeviceInfo> records_;
  int inits_ = 0;
  int enumerations_ = 0;
  int sourcesCreated_ = 0;
  NoticeChannel channel_;
};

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
    events_.push_back({DiscoveryEvent::Kind::kArrival, devicePath, entry.protocolVariant,
                       std::this_thread::get_id()});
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
    events_.push_back({DiscoveryEvent::Kind::kRemoval, std::move(devicePath), entry.protocolVariant,
                       std::this_thread::get_id()});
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
