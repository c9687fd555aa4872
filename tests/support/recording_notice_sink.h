#pragma once
// A notice sink that records what a notice source delivered, and on which thread, for tests of the
// sources (udev, the Windows notice window). Only paths that `keep` accepts are recorded, so a
// test can ignore devices the system adds on its own.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transport/notice_source.h"

namespace orbitrack::testing {

class RecordingNoticeSink : public NoticeSink {
 public:
  explicit RecordingNoticeSink(std::function<bool(const std::string&)> keep = {}) : keep_(std::move(keep)) {}

  void onInterfaceAdded(std::string path) override { record(added_, std::move(path)); }
  void onInterfaceRemoved(std::string path) override { record(removed_, std::move(path)); }

  std::vector<std::string> added() {
    std::lock_guard lock(mutex_);
    return added_;
  }
  std::vector<std::string> removed() {
    std::lock_guard lock(mutex_);
    return removed_;
  }
  // The thread of each recorded notice, in order.
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  bool waitForAdded(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return added_.size() >= count; });
  }
  bool waitForRemoved(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return removed_.size() >= count; });
  }

 private:
  void record(std::vector<std::string>& list, std::string path) {
    if (keep_ && !keep_(path)) return;
    {
      std::lock_guard lock(mutex_);
      list.push_back(std::move(path));
      threads_.push_back(std::this_thread::get_id());
    }
    cv_.notify_all();
  }
  std::function<bool(const std::string&)> keep_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> added_;
  std::vector<std::string> removed_;
  std::vector<std::thread::id> threads_;
};

}  // namespace orbitrack::testing
