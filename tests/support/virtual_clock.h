#pragma once
// Virtual time for the device logic and the emulated receiver together: one clock for all their
// threads, whose time moves only when every thread that waits on it is waiting and nothing the
// receiver handed over is still on its way to the tool. Then it jumps to the earliest deadline.
// So a restart, the come-back watch or a time-out passes in a few real milliseconds, and whatever
// would come before a deadline in real time (an answer, an arrival) comes before it here too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#ifdef _WIN32
#include <filesystem>
#include <fstream>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "core/clock.h"
#include "emulator/emulator.h"

namespace orbitrack::testing {

class VirtualClock final : public Clock, public emu::HandOverWatcher {
 public:
  explicit VirtualClock(std::int64_t start = 1) : now_(start) { touch(); }
  ~VirtualClock() override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    driverWake_.notify_all();
    driver_.join();
  }
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  std::int64_t nowMs() override {
    touch();  // a thread that reads the time is at work
    return now_.load();
  }
  bool pause(std::int64_t ms, StopSignal& stop) override {
    return wait(now_.load() + std::max<std::int64_t>(ms, 0), stop, true);
  }
  bool waitUntil(std::int64_t deadlineMs, StopSignal& signal) override { return wait(deadlineMs, signal, false); }

  // Lets ms of virtual time pass on the calling thread (a test's), waiting as any thread of the
  // system would.
  void let(std::int64_t ms) {
    StopSignal never;
    pause(ms, never);
  }
  // Tests `pred` every stepMs of virtual time until it holds, or realLimitMs real milliseconds
  // pass: a state that lasts longer than a step in virtual time cannot go by unseen.
  bool stepUntil(const std::function<bool()>& pred, std::int64_t stepMs, int realLimitMs = 20000) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(realLimitMs);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > limit) return pred();
      let(stepMs);
    }
    return true;
  }

  void handedOver() override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++onTheirWay_;
    onTheirWayChangedNs_ = realNs();
    touch();
  }
  void takenUp() override {
    std::lock_guard<std::mutex> guard(mutex_);
    --onTheirWay_;
    onTheirWayChangedNs_ = realNs();
    touch();
  }

 private:
  struct Waiter {
    std::int64_t deadline;
    StopSignal* signal;
    bool pause;            // ends on the flag only, as Clock::pause does
    bool noticed = false;  // a notification the driver took on its behalf
    long tid = 0;          // the kernel's number of the waiting thread; 0 when unknown
  };

  // The kernel's number of the calling thread, 0 when it cannot be known. A Windows test runs
  // under Wine, whose threads are Linux threads: /proc/thread-self names the calling one there.
  static long kernelThreadId() {
    thread_local const long tid = [] {
#ifdef _WIN32
      std::ifstream stat("Z:/proc/thread-self/stat");
      long id = 0;
      return stat >> id ? id : 0L;
#else
      return static_cast<long>(::syscall(SYS_gettid));
#endif
    }();
    return tid;
  }

  // Whether a thread of this process that is not waiting on this clock is running or ready to
  // run (state R): then it is at work, however long it has been quiet (a thread starting on a
  // loaded machine), and the time must not move. False when the threads cannot be read.
  static bool anotherThreadRuns(const std::unordered_set<long>& idle) {
    auto runs = [&](long tid, const std::string& statText) {
      const auto close = statText.rfind(')');
      return !idle.count(tid) && close != std::string::npos && close + 2 < statText.size() &&
             statText[close + 2] == 'R';
    };
#ifdef _WIN32
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("Z:/proc/self/task", error)) {
      const long tid = std::atol(entry.path().filename().string().c_str());
      std::ifstream stat(entry.path() / "stat");
      const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      if (tid != 0 && runs(tid, text)) return true;
    }
    return false;
#else
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(tasks)) {
      const long tid = std::atol(entry->d_name);
      if (tid == 0) continue;
      const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buffer[512];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      ::close(fd);
      if (got > 0 && runs(tid, std::string(buffer, static_cast<std::size_t>(got)))) {
        found = true;
        break;
      }
    }
    ::closedir(tasks);
    return found;
#endif
  }

  // A jump needs this much real quiet before it: the longer the jump, the more a mistaken one would
  // change, so the longer the clock makes sure that no thread is about to act.
  static std::int64_t quietNsFor(std::int64_t jumpMs) {
    constexpr std::int64_t kMinNs = 100'000, kMaxNs = 10'000'000, kPerMsNs = 20'000;
    return std::clamp(jumpMs * kPerMsNs, kMinNs, kMaxNs);
  }
  // Something handed over and not taken up for this long is taken as never to be (a handle that
  // nobody reads): the clock goes on without it. Longer than the rescan timer's real 100 ticks
  // take after an arrival: about 110 ms on Linux, 270 ms under Wine, where a 1 ms wait lasts
  // nearer 3 ms (and on Windows itself up to a timer period of 15.6 ms).
#ifdef _WIN32
  static constexpr std::int64_t kStaleHandOverNs = 1'500'000'000;
#else
  static constexpr std::int64_t kStaleHandOverNs = 500'000'000;
#endif
  static constexpr auto kWaiterPoll = std::chrono::microseconds(200);
  static constexpr auto kDriverPoll = std::chrono::microseconds(50);

  static std::int64_t realNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void touch() { lastActivityNs_.store(realNs()); }

  bool wait(std::int64_t deadline, StopSignal& signal, bool pause) {
    std::unique_lock<std::mutex> lock(mutex_);
    Waiter self{deadline, &signal, pause, false, kernelThreadId()};
    waiters_.push_back(&self);
    touch();
    bool raised = false;
    for (;;) {
      if (signal.raised()) {
        raised = true;
        break;
      }
      if (self.noticed) break;
      if (deadline != kNoDeadline && now_.load() >= deadline) break;
      if (!pause && signal.takeNotice()) break;
      wake_.wait_for(lock, kWaiterPoll);
    }
    waiters_.remove(&self);
    touch();
    return raised;
  }

  // Driver thread: moves the time when nothing is going on.
  void drive() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      driverWake_.wait_for(lock, kDriverPoll);
      if (!stopping_) step();
    }
  }

  void step() {
    if (waiters_.empty()) return;
    const std::int64_t now = now_.load();
    bool someoneGoesOn = false;
    std::int64_t earliest = kNoDeadline;
    for (Waiter* w : waiters_) {
      if (!w->pause && !w->noticed && w->signal->takeNotice()) w->noticed = true;
      if (w->noticed || w->signal->raised() || w->deadline <= now) someoneGoesOn = true;
      earliest = std::min(earliest, w->deadline);
    }
    if (someoneGoesOn) {
      // Time waits for what that thread does next.
      wake_.notify_all();
      return;
    }
    if (earliest == kNoDeadline) return;
    const std::int64_t real = realNs();
    if (onTheirWay_ > 0 && real - onTheirWayChangedNs_ < kStaleHandOverNs) return;

    if (real - lastActivityNs_.load() < quietNsFor(earliest - now)) return;
    std::unordered_set<long> idle{kernelThreadId()};
    for (const Waiter* w : waiters_) idle.insert(w->tid);
    if (anotherThreadRuns(idle)) return;
    now_.store(earliest);
    touch();
    wake_.notify_all();
  }

  std::atomic<std::int64_t> now_;
  std::atomic<std::int64_t> lastActivityNs_{0};
  std::mutex mutex_;                    // innermost: held while taking a waiter's notification, nothing else
  std::condition_variable wake_;        // waiters
  std::condition_variable driverWake_;  // the driver, at its end
  std::list<Waiter*> waiters_;          // under mutex_
  int onTheirWay_ = 0;                  // under mutex_
  std::int64_t onTheirWayChangedNs_ = 0;
  bool stopping_ = false;
  std::thread driver_{[this] { drive(); }};  // last: starts once the members above are ready
};

}  // namespace orbitrack::testing
