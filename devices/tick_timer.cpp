#include "devices/tick_timer.h"

#include <chrono>
#include <utility>

namespace orbitrack {

TickTimer::TickTimer(std::function<void()> callback, std::int32_t intervalTicks, bool repeat)
    : intervalTicks_(intervalTicks), repeat_(repeat), callback_(std::move(callback)), thread_([this] { run(); }) {}

TickTimer::~TickTimer() { stop(); }

void TickTimer::arm() {
  {
    // Under the mutex so that a count step of the timer thread never sees half an arming, and so
    // that a thread about to wait while disarmed cannot miss the wake-up.
    std::lock_guard<std::mutex> guard(mutex_);
    ticks_.store(0);
    enabled_.store(true);
  }
  cv_.notify_all();
}

void TickTimer::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    alive_.store(false);
  }
  cv_.notify_all();
  // A stop from inside the callback cannot join its own thread; the destructor joins it later.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

// Timer thread. The mutex is held everywhere except while waiting and while the callback runs, so
// arm() lands either between two ticks or during the callback.
void TickTimer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (alive_.load()) {
    if (!enabled_.load()) {
      // Disarmed: no ticking, just wait for arm() or stop().
      cv_.wait(lock, [this] { return !alive_.load() || enabled_.load(); });
      continue;
    }
    // One tick of at least 1 ms. arm() notifies as well, but only stop() cuts a tick short.
    if (cv_.wait_for(lock, std::chrono::milliseconds(1), [this] { return !alive_.load(); })) {
      break;
    }
    if (!enabled_.load()) continue;
    // Firing leaves the count alone; only arm() restarts it.
    if (ticks_.fetch_add(1) < intervalTicks_ - 1) continue;
    if (!callback_) continue;
    if (!repeat_) enabled_.store(false);
    lock.unlock();
    callback_();
    firings_.fetch_add(1);
    lock.lock();
  }
}

}  // namespace orbitrack
