// The hand-over of device events to a front end's thread: every call becomes one queued work item
// with its arguments copied, items keep the call order across threads, nothing runs on the
// calling thread, and fastPace is read when the event is raised, not when the item runs.
#include "app/screen_event_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messages.h"

namespace orbitrack {
namespace {

// Records every event as a line, on whatever thread runs the work item.
class RecordingEvents final : public ScreenEvents {
 public:
  void onConnectionChanged(bool opened, std::int32_t variant) override {
    // to_string sees the bool as an int, so an opened connection with variant 2 becomes
    // "connection 1 2".
    add("connection " + std::to_string(opened) + " " + std::to_string(variant));
  }
  void onLinkStateChanged(std::int32_t link) override { add("link " + std::to_string(link)); }
  void onDongleVersionChanged(const std::string& text) override { add("dongle " + text); }
  void onDeviceVersionChanged(const std::string& text, bool fastPace) override {
    add("device " + text + (fastPace ? " fast" : " slow"));
  }
  void onProgress(std::int32_t percent) override { add("progress " + std::to_string(percent)); }
  void onUpgradeFinished() override { add("finished"); }
  void onUpgradeFailed(const UpgradeFailure& failure) override {
    add("failed " + std::to_string(failure.target) + " " + upgradeFailureKindName(failure.kind) + " " +
        std::to_string(failure.percent));
  }

  // Both vectors grow together in add, without a lock, so the work items must be run from one
  // thread at a time. HeldQueue gives that by running them in runAll alone.
  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;

 private:
  void add(std::string line) {
    lines.push_back(std::move(line));
    threads.push_back(std::this_thread::get_id());
  }
};

// The source of the pace for the adapter. Its other operations do nothing, so a test that uses it
// depends on connectionFastPace and nothing else.
class SwitchablePace final : public UpgradeService {
 public:
  void setUpgradeImages(UpgradeFiles) override {}
  void startUpgrade() override {}
  bool connectionFastPace() const override { return fast.load(); }
  OpenError lastOpenError() const override { return {}; }
  std::atomic<bool> fast{false};
};

// A front end's queue that runs its items only when the test says so.
class HeldQueue {
 public:
  void post(ScreenEventAdapter::Work work) {
    // Worker threads post at the same time in the last test, so the deque needs the lock.
    std::lock_guard<std::mutex> guard(mutex_);
    items_.push_back(std::move(work));
  }
  std::size_t size() {
    std::lock_guard<std::mutex> guard(mutex_);
    return items_.size();
  }
  void runAll() {
    std::deque<ScreenEventAdapter::Work> items;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // The items are taken out under the lock and run after it is released. An item that posts
      // again would otherwise lock the same mutex twice; as it is, its new item waits for the next
      // runAll.
      items.swap(items_);
    }
    for (auto& item : items) item();
  }

 private:
  std::mutex mutex_;
  std::deque<ScreenEventAdapter::Work> items_;
};

struct AdapterRig {
  // The adapter is declared last because it holds on to the events and its lambda reaches the
  // queue through this. It is built after both and destroyed before them.
  RecordingEvents events;
  HeldQueue queue;
  ScreenEventAdapter adapter{events, [this](ScreenEventAdapter::Work w) { queue.post(std::move(w)); }};
};

TEST(ScreenEventAdapter, EveryOperationIsQueuedWithItsArgumentsAndRunsInCallOrder) {
  AdapterRig rig;
  std::string text = "1.2.3";
  rig.adapter.onConnectionChanged(true, 2);
  rig.adapter.onLinkStateChanged(1);
  rig.adapter.onDongleVersionChanged("1.0.0.2");
  rig.adapter.onDeviceVersionChanged(text);
  // Overwriting the caller's string before the queue runs shows that the item owns a copy; "device
  // 1.2.3" must still come out.
  text = "changed after the call";
  rig.adapter.onProgress(45);
  rig.adapter.onUpgradeFailed({UpgradeFailureKind::noAnswer, kTargetDongle, 45});
  rig.adapter.onUpgradeFinished();
  // Nothing ran on the calling thread.
  EXPECT_TRUE(rig.events.lines.empty());
  EXPECT_EQ(rig.queue.size(), 7u);

  rig.queue.runAll();
  // The device line ends in "slow" because no pace source was set when it was raised.
  EXPECT_EQ(rig.events.lines,
            (std::vector<std::string>{"connection 1 2", "link 1", "dongle 1.0.0.2", "device 1.2.3 slow", "progress 45",
                                      "failed 2 noAnswer 45", "finished"}));
}

TEST(ScreenEventAdapter, FastPaceIsTheValueWhenTheEventWasRaised) {
  AdapterRig rig;
  SwitchablePace pace;
  rig.adapter.onDeviceVersionChanged("before any source");
  rig.adapter.setFastPaceSource(&pace);
  pace.fast = true;
  rig.adapter.onDeviceVersionChanged("during the transfer");
  pace.fast = false;  // the connection slowed down before the item ran
  rig.adapter.onDeviceVersionChanged("after the transfer");
  // With the source taken away the pace counts as slow, even though the former source is switched
  // to fast right after.
  rig.adapter.setFastPaceSource(nullptr);
  pace.fast = true;
  rig.adapter.onDeviceVersionChanged("source gone");
  rig.queue.runAll();
  EXPECT_EQ(rig.events.lines,
            (std::vector<std::string>{"device before any source slow", "device during the transfer fast",
                                      "device after the transfer slow", "device source gone slow"}));
}

TEST(ScreenEventAdapter, EventsFromWorkerThreadsKeepEachThreadsOrderAndRunOnTheFrontEndsThread) {
  AdapterRig rig;
  // The loops run from 0 to 500 inclusive, so each thread raises 501 events and the recorder must
  // hold 1002 lines.
  constexpr int kPerThread = 500;
  std::thread progress([&] {
    // The remainder keeps the percent within 0 to 100: event 101 reports 0 again, which the check
    // below repeats with its own counter.
    for (int i = 0; i <= kPerThread; ++i) rig.adapter.onProgress(i % 101);
  });
  std::thread versions([&] {
    for (int i = 0; i <= kPerThread; ++i) rig.adapter.onDongleVersionChanged(std::to_string(i));
  });
  // Both threads must be done before the queue runs, or late items would stay in it and the line
  // count would fall short.
  progress.join();
  versions.join();
  rig.queue.runAll();

  ASSERT_EQ(rig.events.lines.size(), 2u * (kPerThread + 1));
  int nextProgress = 0;
  int nextVersion = 0;
  for (const std::string& line : rig.events.lines) {
    // How the two threads interleave is left open. A counter per kind of line checks just the
    // order within its own thread.
    if (line.rfind("progress ", 0) == 0) {
      EXPECT_EQ(line, "progress " + std::to_string(nextProgress++ % 101));
    } else {
      EXPECT_EQ(line, "dongle " + std::to_string(nextVersion++));
    }
  }
  // runAll was called here, so the recorded thread of each item must be the test's own and not the
  // worker that raised the event.
  for (const auto& id : rig.events.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace orbitrack
