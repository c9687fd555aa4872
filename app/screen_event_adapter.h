#pragma once
// The one hand-over of the device side's events to a front end's thread.
//
// Threads: the ToUIMessageListener and FailureObserver operations run on worker threads (the
// manager's, a connection's reader or writer). Each copies its arguments and posts one work item
// that calls the matching ScreenEvents operation; the front end's `post` runs the items on its own
// thread in the order they were posted and never makes the caller wait. onDeviceVersionChanged
// reads the connection's fastPace on the calling thread, while that connection is certainly alive.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "app/screen_events.h"
#include "app/upgrade_screen.h"
#include "core/listeners.h"
#include "devices/device_manager.h"

namespace orbitrack {

class ScreenEventAdapter final : public ToUIMessageListener, public DeviceManager::FailureObserver {
 public:
  using Work = std::function<void()>;
  // Queues one work item to the front end's thread; any thread, never waits for that thread.
  using Post = std::function<void(Work)>;

  ScreenEventAdapter(ScreenEvents& target, Post post) : target_(target), post_(std::move(post)) {}

  // Where onDeviceVersionChanged reads fastPace; null (the start) reads false. Any thread.
  void setFastPaceSource(const UpgradeService* source) { fastPaceSource_.store(source); }

  // ToUIMessageListener
  void onConnectionChanged(bool opened, std::int32_t protocolVariant) override;
  void onLinkStateChanged(std::int32_t linkState) override;
  void onDongleVersionChanged(std::string versionText) override;
  void onDeviceVersionChanged(std::string versionText) override;
  void onProgress(std::int32_t percent) override;
  void onUpgradeFinished() override;
  // DeviceManager::FailureObserver
  void onUpgradeFailed(const UpgradeFailure& failure) override;

 private:
  ScreenEvents& target_;
  const Post post_;
  std::atomic<const UpgradeService*> fastPaceSource_{nullptr};
};

}  // namespace orbitrack
