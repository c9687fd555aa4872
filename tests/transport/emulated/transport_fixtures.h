#pragma once
// Test fixtures around the transport interfaces: a read that runs on a thread of its own, and a
// notice source run on a thread of its own with a sink that records what it reports. Both end
// their threads when destroyed, also when a test fails half-way.
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/emulated/wire_peer.h"
#include "transport/hid_transport.h"
#include "transport/notice_source.h"

namespace emutest {

template <typename T>
bool ready(std::future<T>& f) {
  return f.wait_for(std::chrono::milliseconds(kDeadlineMs)) == std::future_status::ready;
}

inline std::string upperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// device.read() on a thread of its own, so that a test can act while it waits.
class PendingRead {
 public:
  PendingRead(orbitrack::hid::Device& device, std::size_t length, int timeoutMs = -1)
      : device_(device), buffer_(length) {
    result_ = std::async(std::launch::async, [this, timeoutMs] {
      tid_ = currentTid();
      return device_.read(buffer_.data(), buffer_.size(), timeoutMs);
    });
  }
  ~PendingRead() {
    // A read that a failed test left waiting is woken, so that the thread can be joined.
    while (result_.valid() && result_.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      device_.setEvent();
    }
  }
  PendingRead(const PendingRead&) = delete;
  PendingRead& operator=(const PendingRead&) = delete;

  // True once the reader sleeps inside its wait.
  bool waiting() {
    return waitUntil([this] {
      const pid_t tid = tid_.load();
      return tid != 0 && threadSleeping(tid);
    });
  }
  // The read's result once it ended; nothing when it did not end in time.
  std::optional<int> result() {
    if (!ready(result_)) return std::nullopt;
    return result_.get();
  }
  Bytes data(int count) const { return Bytes(buffer_.begin(), buffer_.begin() + std::max(count, 0)); }

 private:
  orbitrack::hid::Device& device_;
  Bytes buffer_;
  std::atomic<pid_t> tid_{0};
  std::future<int> result_;
};

class RecordingSink final : public orbitrack::NoticeSink {
 public:
  using Event = std::pair<char, std::string>;  // '+' added, '-' removed
  void onInterfaceAdded(std::string path) override { record('+', std::move(path)); }
  void onInterfaceRemoved(std::string path) override { record('-', std::move(path)); }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  bool waitForCount(std::size_t n) const {
    return waitUntil([&] { return events().size() >= n; });
  }

 private:
  void record(char what, std::string path) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.emplace_back(what, std::move(path));
  }
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// A notice source running on a thread of its own; stopped and joined when destroyed.
class RunningWatch {
 public:
  explicit RunningWatch(std::unique_ptr<orbitrack::NoticeSource> source) : source_(std::move(source)) {
    result_ = std::async(std::launch::async, [this] { return source_->run(sink_); });
  }
  ~RunningWatch() {
    source_->stop();
    if (result_.valid()) result_.wait();
  }
  RunningWatch(const RunningWatch&) = delete;
  RunningWatch& operator=(const RunningWatch&) = delete;

  RecordingSink& sink() { return sink_; }
  // What run() returned, once it ended by itself; nothing when it did not end in time.
  std::optional<bool> result() {
    if (!ready(result_)) return std::nullopt;
    return result_.get();
  }
  // Stops the source and gives what run() returned.
  std::optional<bool> stop() {
    source_->stop();
    return result();
  }

 private:
  std::unique_ptr<orbitrack::NoticeSource> source_;
  RecordingSink sink_;
  std::future<bool> result_;
};

}  // namespace emutest
