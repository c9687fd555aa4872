#pragma once
// The window's screen logic over an E2eRig's device manager, without Qt: the manager's events are
// handed to the test's thread, which runs them as the window's event loop does.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/device_manager_service.h"
#include "app/screen_event_adapter.h"
#include "app/screen_fakes.h"
#include "app/upgrade_screen.h"
#include "e2e_rig.h"
#include "firmware/firmware_files.h"

namespace orbitrack::testing {

inline int elapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// One window: its screen, a fake view, and the events waiting for the test's thread.
class Window {
 public:
  // The targets get the product's 30 s to come back after the finish commands, in the rig's
  // virtual time.
  explicit Window(E2eRig& rig) : rig_(rig) {
    screen_.showFirmwareFiles(scanFirmwareFiles(rig.folder.string() + "/"));
    rig.start(&events_, &events_);
    service_ = std::make_unique<DeviceManagerService>(*rig.manager);
    events_.setFastPaceSource(service_.get());
    screen_.setService(service_.get());
  }
  // Nothing may be handed to this window once it is gone.
  ~Window() { rig_.manager->stop(); }

  UpgradeScreen& screen() { return screen_; }
  std::string status() const { return view_.texts.at(ControlId::statusText); }
  bool offersUpgrade() const { return view_.isControlVisible(ControlId::upgradeButton); }
  bool ended() const {
    const std::string text = status();
    return text == screentext::kFinished || text.rfind(screentext::kFailedPrefix, 0) == 0;
  }

  // Runs handed-over events until `done` holds or ms real milliseconds pass.
  bool runUntil(const std::function<bool()>& done, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (done()) return true;
      ScreenEventAdapter::Work work;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ready_.wait_until(lock, deadline, [this] { return !work_.empty(); })) return done();
        work = std::move(work_.front());
        work_.pop_front();
      }
      work();
    }
  }

  bool awaitOffer() {
    const bool offered = runUntil([this] { return offersUpgrade(); }, 15000);
    EXPECT_TRUE(offered) << "Upgrade Now not offered; status: " << status();
    return offered;
  }

  // Upgrade Now, once offered; true when the window then shows an end within runLimitMs.
  bool upgrade(int runLimitMs) {
    if (!awaitOffer()) return false;
    screen_.onUpgradeNow();
    const auto started = std::chrono::steady_clock::now();
    const bool ended = runUntil([this] { return this->ended(); }, runLimitMs);
    EXPECT_TRUE(ended) << "no end within " << runLimitMs << " ms after " << elapsedMs(started)
                       << " ms; status: " << status();
    return ended;
  }

 private:
  E2eRig& rig_;
  FakeView view_;
  UpgradeScreen screen_{view_};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ScreenEventAdapter::Work> work_;
  ScreenEventAdapter events_{screen_, [this](ScreenEventAdapter::Work work) {
                               {
                                 std::lock_guard<std::mutex> guard(mutex_);
                                 work_.push_back(std::move(work));
                               }
                               ready_.notify_one();
                             }};
  std::unique_ptr<DeviceManagerService> service_;
};

}  // namespace orbitrack::testing
