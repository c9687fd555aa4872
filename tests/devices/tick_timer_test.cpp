// TickTimer: counting only while armed, one-shot firing, restart on arm, prompt stop.
#include "devices/tick_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "devices/discovery_fakes.h"

namespace orbitrack {
namespace {

using orbitrack::testing::waitUntil;

// A callback that records the tick count it saw and, while closed, keeps the timer thread inside
// the callback; the timer does not tick meanwhile, which lets a test look at it standing still.
class Gate {
 public:
  void close() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Timer thread.
  void enter(std::int32_t ticksSeen) {
    std::unique_lock<std::mutex> lock(mutex_);
    ticksSeen_.push_back(ticksSeen);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  [[nodiscard]] bool waitEntries(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ticksSeen_.size() >= n; });
  }
  [[nodiscard]] std::vector<std::int32_t> ticksSeen() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ticksSeen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  std::vector<std::int32_t> ticksSeen_;
};

TEST(TickTimerTest, DisarmedTimerNeitherTicksNorFires) {
  std::atomic<int> idleRuns{0};
  std::atomic<int> armedRuns{0};
  TickTimer idle([&] { ++idleRuns; }, 5);
  TickTimer armed([&] { ++armedRuns; }, 5);
  armed.arm();
  // The armed twin, with the same interval, shows that the disarmed one had time to fire.
  ASSERT_TRUE(waitUntil([&] { return armed.firings() == 1; }));
  EXPECT_EQ(armedRuns.load(), 1);
  EXPECT_EQ(idle.firings(), 0u);
  EXPECT_EQ(idleRuns.load(), 0);
  EXPECT_EQ(idle.ticks(), 0);
  EXPECT_FALSE(idle.enabled());
  idle.stop();
  armed.stop();
}

TEST(TickTimerTest, FiresOncePerArm) {
  std::atomic<int> runs{0};
  TickTimer timer([&] { ++runs; }, 5);
  for (int arming = 1; arming <= 3; ++arming) {
    timer.arm();
    ASSERT_TRUE(waitUntil([&] { return timer.firings() == static_cast<std::uint64_t>(arming); }));
    // One-shot: disabled before the callback ran, so nothing more is pending.
    EXPECT_FALSE(timer.enabled());
    EXPECT_EQ(runs.load(), arming);
    // Firing leaves the count where it was.
    EXPECT_EQ(timer.ticks(), 5);
  }
  timer.stop();
  EXPECT_EQ(timer.firings(), 3u);
}

TEST(TickTimerTest, ArmingTwiceInQuickSuccessionGivesOneFiring) {
  TickTimer timer([] {}, 20);
  timer.arm();
  timer.arm();
  ASSERT_TRUE(waitUntil([&] { return timer.firings() >= 1; }));
  EXPECT_FALSE(timer.enabled());
  EXPECT_EQ(timer.firings(), 1u);
  timer.stop();
}

TEST(TickTimerTest, ArmingWhileCountingRestartsTheCount) {
  std::atomic<int> runs{0};
  TickTimer timer([&] { ++runs; }, 100000);
  timer.arm();
  ASSERT_TRUE(waitUntil([&] { return timer.ticks() >= 200; }));
  timer.arm();
  // Reaching 200 again would take another 200 ms of ticks.
  EXPECT_LT(timer.ticks(), 200);
  EXPECT_TRUE(timer.enabled());
  timer.stop();
  EXPECT_EQ(runs.load(), 0);
}

TEST(TickTimerTest, ArmingDuringTheCallbackGivesOneMoreFiringAFullIntervalLater) {
  constexpr std::int32_t kInterval = 10;
  Gate gate;
  TickTimer* self = nullptr;
  TickTimer timer([&] { gate.enter(self->ticks()); }, kInterval);
  self = &timer;
  gate.close();
  timer.arm();
  ASSERT_TRUE(gate.waitEntries(1));
  // The timer thread stands still inside the callback, so these reads are exact.
  EXPECT_FALSE(timer.enabled());
  timer.arm();
  EXPECT_EQ(timer.ticks(), 0);
  EXPECT_TRUE(timer.enabled());
  gate.open();
  ASSERT_TRUE(gate.waitEntries(2));
  ASSERT_TRUE(waitUntil([&] { return timer.firings() == 2; }));
  // Counted from 0 again: without the restart the old count would have fired at once, past 10.
  EXPECT_EQ(gate.ticksSeen(), (std::vector<std::int32_t>{kInterval, kInterval}));
  EXPECT_FALSE(timer.enabled());
  timer.stop();
}

TEST(TickTimerTest, RepeatingTimerKeepsFiringWithoutRearm) {
  TickTimer timer([] {}, 3, /*repeat=*/true);
  timer.arm();
  ASSERT_TRUE(waitUntil([&] { return timer.firings() >= 3; }));
  EXPECT_TRUE(timer.enabled());
  timer.stop();
}

TEST(TickTimerTest, StopJoinsWhetherDisarmedCountingOrAfterTheCallback) {
  {
    TickTimer disarmed([] {});
    disarmed.stop();  // the thread waits on the condition variable: stop must wake it
    disarmed.stop();  // a second stop is harmless
  }
  {
    TickTimer counting([] {}, 1000000);
    counting.arm();
    ASSERT_TRUE(waitUntil([&] { return counting.ticks() > 0; }));
    counting.stop();
    EXPECT_EQ(counting.firings(), 0u);
  }
  {
    // stop() waits for a running callback to return before joining.
    Gate gate;
    gate.close();
    std::atomic<bool> callbackReturned{false};
    TickTimer busy(
        [&] {
          gate.enter(0);
          callbackReturned = true;
        },
        2);
    busy.arm();
    ASSERT_TRUE(gate.waitEntries(1));
    // The delay only makes it likely that stop() is already waiting; the checks hold either way.
    std::thread opener([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      gate.open();
    });
    busy.stop();
    EXPECT_TRUE(callbackReturned.load());
    EXPECT_EQ(busy.firings(), 1u);
    opener.join();
  }
  {
    // The destructor alone stops and joins.
    TickTimer armedAtDestruction([] {}, 1000000);
    armedAtDestruction.arm();
  }
}

}  // namespace
}  // namespace orbitrack
