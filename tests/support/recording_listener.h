/*
 * Turns listener callbacks into short text lines that a test can compare, count or wait for. Both
 * listeners format a callback's arguments and add the line to their public log, whose mutex lets
 * callbacks arrive on one thread while the test waits on another. Lines stand in the order in
 * which the adding threads took that mutex. The separate locked list holds items of a chosen type
 * but offers no wait.
 */
#pragma once
// Listener doubles that record every event as a line of text, with a condition wait for tests.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/listeners.h"

namespace orbitrack::testing {

class EventLog {
 public:
  void add(std::string line) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(std::move(line));
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    cv_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  std::size_t count(const std::string& line) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t n = 0;
    // The comparison adds 0 or 1 and needs the whole line to match: "progress 5" does not count
    // "progress 50".
    for (const auto& l : lines_) n += (l == line);
    return n;
  }
  // Waits (real time) until `line` has been logged at least `times` times.
  bool waitFor(const std::string& line, std::size_t times = 1, int ms = 10000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first sleep, so lines logged before the call count too;
    // false means the time ran out.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      std::size_t n = 0;
      for (const auto& l : lines_) n += (l == line);
      return n >= times;
    });
  }
  // pred runs with the mutex held, so it must look only at the vector it is given: calling lines()
  // or count() on the same log would deadlock.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred, int ms = 10000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(lines_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A list that threads add to while the test reads copies of it.
template <typename T>
class LockedList {
 public:
  void add(T item) {
    std::lock_guard<std::mutex> guard(mutex_);
    items_.push_back(std::move(item));
  }
  [[nodiscard]] std::vector<T> items() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

// The leading string of a callback is left out of its line, except in onOpenFailed.
class RecordingMessageListener : public DeviceMessageListener {
 public:
  EventLog log;
  void onOpened(std::string, std::int32_t v) override { log.add("opened " + std::to_string(v)); }
  void onOpenFailed(std::string p, std::int32_t v, OpenError error) override {
    // An empty string stays visible: "" with v = 3 gives "openFailed 3 <empty>".
    log.add("openFailed " + std::to_string(v) + (p.empty() ? " <empty>" : " " + p));
    lastOpenError = error;
  }
  OpenError lastOpenError;  // of the latest onOpenFailed
  void onDongleVersion(std::string, bool f, std::string hex, std::string text) override {
    // std::to_string writes the flag as 1 or 0, not as a word.
    log.add("dongleVersion " + std::to_string(f) + " " + hex + " " + text);
  }
  void onDeviceVersion(std::string, bool f, std::string hex, std::string text) override {
    log.add("deviceVersion " + std::to_string(f) + " " + hex + " " + text);
  }
  void onLinkState(std::string, std::int32_t s, std::int32_t l) override {
    log.add("linkState " + std::to_string(s) + " " + std::to_string(l));
  }
  void onDongleUpgradeFailed(std::string, std::int32_t e) override { log.add("dongleFailed " + std::to_string(e)); }
  void onDongleUpgradeDone(std::string) override { log.add("dongleDone"); }
  void onDongleFinished(std::string) override { log.add("dongleFinished"); }
  void onDeviceUpgradeFailed(std::string, std::int32_t e) override { log.add("deviceFailed " + std::to_string(e)); }
  void onDeviceUpgradeDone(std::string) override { log.add("deviceDone"); }
  void onDeviceFinished(std::string) override { log.add("deviceFinished"); }
  void onUpgradeProgress(std::string, std::int32_t t, std::int32_t p) override {
    // The arguments are swapped in the text: t = 200 and p = 50 give "progress 50/200".
    log.add("progress " + std::to_string(p) + "/" + std::to_string(t));
  }
};

class RecordingUiListener : public ToUIMessageListener {
 public:
  EventLog log;
  void onConnectionChanged(bool opened, std::int32_t v) override {
    // Here the flag is a word, as in "connection true 2"; the std::string makes the + join text,
    // which two literals cannot do.
    log.add(std::string("connection ") + (opened ? "true " : "false ") + std::to_string(v));
  }
  void onLinkStateChanged(std::int32_t l) override { log.add("link " + std::to_string(l)); }
  void onDongleVersionChanged(std::string t) override { log.add("dongle " + t); }
  void onDeviceVersionChanged(std::string t) override { log.add("device " + t); }
  void onProgress(std::int32_t p) override { log.add("progress " + std::to_string(p)); }
  void onUpgradeFinished() override { log.add("finished"); }
};

}  // namespace orbitrack::testing
