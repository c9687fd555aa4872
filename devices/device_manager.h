#pragma once
// The hub between hardware and screen: owns discovery and at most one connection, relays the
// connection's events to the screen, and runs the end of an upgrade.
//
// Lock order (outermost first): connectionLock_, the connection's locks, then imagesLock_ or
// openErrorLock_ (each held for one access of what it guards, never both), then the support log's
// mutex (innermost).
// The receiver lock between programs (hid::ReceiverLock) is taken and let go under connectionLock_;
// taking it never waits and takes no mutex of ours.
// imagesLock_ guards upgradeImages_ and run_, the bookkeeping of the upgrade under way. The DeviceMessageListener
// operations never take connectionLock_: a removal joins the reader while holding it.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connection/device_connection.h"
#include "core/clock.h"
#include "core/listeners.h"
#include "core/upgrade_failure.h"
#include "devices/device_discovery.h"
#include "transport/platform.h"

namespace orbitrack {

class DeviceManager final : public DeviceMessageListener, public DeviceDiscoveryListener {
 public:
  static constexpr std::int64_t kFinishPauseMs = 1000;
  static constexpr std::int64_t kRefreshPauseMs = 200;

  DeviceManager(ToUIMessageListener* uiListener, const Platform& platform = defaultPlatform());
  ~DeviceManager() override;  // stop()
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // User-interface thread: starts an upgrade with the images of upgradeImages.
  void startUpgrade();
  // Replaces upgradeImages as one access (user-interface thread).
  void setUpgradeImages(UpgradeFiles images);
  [[nodiscard]] UpgradeFiles upgradeImages() const;

  // Read by the screen inside onDeviceVersionChanged, on the raising connection's reader thread,
  // without a lock (a removal joins that reader before destroying the connection).
  [[nodiscard]] bool connectionFastPace() const;
  [[nodiscard]] bool hasConnection() const { return current_.load() != nullptr; }
  // Why the last interface that was tried could not be opened; cause none when it opened. Any thread.
  [[nodiscard]] OpenError lastOpenError() const;

  // Stops discovery, joins the end-of-upgrade threads, closes the connection. For tests and
  // orderly shutdown; the product's window never calls it while running.
  void stop();

  // DeviceDiscoveryListener
  void onDeviceArrival(DeviceEntry entry, std::string devicePath) override;
  void onDeviceRemoval(DeviceEntry entry, std::string devicePath) override;

  // DeviceMessageListener
  void onOpened(std::string devicePath, std::int32_t protocolVariant) override;
  void onOpenFailed(std::string devicePath, std::int32_t protocolVariant, OpenError error) override;
  void onDongleVersion(std::string devicePath, bool flag, std::string versionHex, std::string versionText) override;
  void onDeviceVersion(std::string devicePath, bool flag, std::string versionHex, std::string versionText) override;
  void onLinkState(std::string devicePath, std::int32_t source, std::int32_t linkState) override;
  void onUpgradeFailed(std::string devicePath, FirmwareTarget target, TransferFailure failure) override;
  void onDongleUpgradeFailed(std::string devicePath, std::int32_t errorCode) override;
  void onDongleUpgradeDone(std::string devicePath) override;
  void onDongleFinished(std::string devicePath) override;
  void onDeviceUpgradeFailed(std::string devicePath, std::int32_t errorCode) override;
  void onDeviceUpgradeDone(std::string devicePath) override;
  void onDeviceFinished(std::string devicePath) override;
  void onUpgradeProgress(std::string devicePath, std::int32_t total, std::int32_t progress) override;

  // Upgrade failures for the front ends, with what is known where they happened. Raised on
  // worker threads.
  class FailureObserver {
   public:
    virtual ~FailureObserver() = default;
    virtual void onUpgradeFailed(const UpgradeFailure& failure) = 0;
  };
  // The kind of a failure the transfer reports with the protocol's code (refused or no answer).
  [[nodiscard]] static UpgradeFailureKind transferFailureKind(std::int32_t errorCode);
  static constexpr std::int64_t kComebackMs = 30000;
  // Set before the first arrival; not owned.
  void setFailureObserver(FailureObserver* observer) { failureObserver_ = observer; }
  // How long the targets have to come back after the finish commands (kComebackMs); tests that
  // watch a target stay away shorten it. Set before an upgrade starts.
  void setComebackLimitMs(std::int64_t ms) { comebackLimitMs_ = ms; }

  // The last progress event of the upgrade under way, in blocks over both images (the device's
  // first): how many are committed and their sum; zeros before the first. For a front end that
  // ends the upgrade itself (the command line's time limit) and names the block it stopped at.
  struct TransferBlocks {
    std::int32_t total = 0;
    std::int32_t progress = 0;
  };
  [[nodiscard]] TransferBlocks transferBlocks() const;

  // percent = trunc(progress / total * 100) in double precision, held to 0..100; 0 for total 0.
  [[nodiscard]] static std::int32_t percentOf(std::int32_t total, std::int32_t progress);

 private:
  void finishUpgradeThread();
  void refreshVersionThread();
  void comebackWatchThread();
  // The finish commands are out: the targets now have kComebackMs to come back.
  void finishCommandsSent();
  // A version read back after the finish commands (reader thread).
  void versionReadBack(FirmwareTarget target, const std::string& versionText);
  void reportFailure(UpgradeFailure failure);
  void finishSentTo(FirmwareTarget target);
  void startWorker(void (DeviceManager::*body)());
  // An arrival that did not lead to a connection: tried again later unless it never can open.
  void notConnected(const std::string& devicePath, OpenFailure cause);
  bool hasImage(FirmwareTarget target) const;

  ToUIMessageListener* const uiListener_;
  Platform platform_;
  std::unique_ptr<DeviceDiscovery> discovery_;
  // Held as long as connection_ (taken before it is made, let go after it is closed): no other
  // program uses the receiver meanwhile. Under connectionLock_.
  std::unique_ptr<hid::ReceiverLock> receiverLock_;
  std::unique_ptr<DeviceConnection> connection_;  // under connectionLock_
  // Mirror of connection_ for the reader-thread events, which must not take connectionLock_.
  std::atomic<DeviceConnection*> current_{nullptr};
  mutable std::mutex connectionLock_;
  UpgradeFiles upgradeImages_;
  // The upgrade under way, from startUpgrade until every target is back, a failure, or removal.
  struct UpgradeRun {
    bool active = false;
    bool finishSent = false;                         // the last finish command was queued
    std::set<FirmwareTarget> done;                   // transfers completed
    std::set<FirmwareTarget> finished;               // their finish command was queued
    std::map<FirmwareTarget, std::string> expected;  // target -> its file's version text
    std::set<FirmwareTarget> back;                   // reported that version after the finish
    std::uint64_t serial = 0;                        // tells a watch of an older run to keep quiet
    TransferBlocks blocks;                           // the last progress event
  };
  UpgradeRun run_;
  mutable std::mutex imagesLock_;
  StopSignal comebackSignal_;  // raised when every target is back, or by stop()
  OpenError lastOpenError_;    // under openErrorLock_
  mutable std::mutex openErrorLock_;

  // End-of-upgrade threads: detached in spirit (nothing waits for them); finished ones are joined
  // when the next one starts, the rest by stop().
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workersLock_;
  std::vector<Worker> workers_;
  StopSignal workersStop_;
  FailureObserver* failureObserver_ = nullptr;
  std::atomic<std::int64_t> comebackLimitMs_{kComebackMs};
  std::atomic<std::int32_t> lastPercent_{0};  // of the upgrade under way, for a failure to name
};

}  // namespace orbitrack
