#include "devices/device_manager.h"

#include <cmath>
#include <optional>
#include <system_error>

#include "core/shown_text.h"
#include "core/support_log.h"
#include "firmware/firmware_files.h"

namespace orbitrack {

namespace {}  // namespace

DeviceManager::DeviceManager(ToUIMessageListener* uiListener, const Platform& platform)
    : uiListener_(uiListener), platform_(platform) {
  if (platform_.clock == nullptr) platform_.clock = &steadyClock();
  discovery_ = std::make_unique<DeviceDiscovery>(this, platform_);
}

DeviceManager::~DeviceManager() { stop(); }

void DeviceManager::stop() {
  if (discovery_) discovery_->stop();
  workersStop_.raise();
  comebackSignal_.raise();
  for (;;) {
    std::vector<Worker> workers;
    {
      std::lock_guard<std::mutex> guard(workersLock_);
      workers.swap(workers_);
    }
    if (workers.empty()) break;
    for (auto& worker : workers) worker.thread.join();
  }
  // Declared first: the receiver is let go after its connection is gone.
  std::unique_ptr<hid::ReceiverLock> receiverLock;
  std::unique_ptr<DeviceConnection> connection;
  {
    std::lock_guard<std::mutex> guard(connectionLock_);
    receiverLock = std::move(receiverLock_);
    connection = std::move(connection_);
    current_ = nullptr;
    if (connection) connection->close();
  }
}

// ---- images and upgrade start --------------------------------------------------------------------

void DeviceManager::setUpgradeImages(UpgradeFiles images) {
  std::lock_guard<std::mutex> guard(imagesLock_);
  upgradeImages_ = std::move(images);
}

UpgradeFiles DeviceManager::upgradeImages() const {
  std::lock_guard<std::mutex> guard(imagesLock_);
  return upgradeImages_;
}

bool DeviceManager::hasImage(FirmwareTarget target) const {
  std::lock_guard<std::mutex> guard(imagesLock_);
  return upgradeImages_.count(target) != 0;
}

void DeviceManager::startUpgrade() {
  // Held throughout, so a removal cannot destroy the connection under the start.
  std::lock_guard<std::mutex> guard(connectionLock_);
  const auto images = upgradeImages();
  if (!connection_ || images.empty()) return;
  std::map<FirmwareTarget, std::string> expected;
  for (const auto& [target, file] : images) {
    // The version of the header the scan read, which the load checks the file still holds.
    expected[target] = file.read ? firmwareVersionText(file.read->header.data()) : readFirmwareVersion(file.path);
    supportlog::log("upgrading the %s to %s", targetWord(target), expected[target].c_str());
  }
  const auto failed = connection_->beginUpgrade(images);
  if (!failed.empty()) {
    // Nothing was sent on either channel; no finish command may follow.
    setUpgradeImages({});
    for (const auto& [target, check] : failed) {
      supportlog::log("the %s image cannot be installed: %s", targetWord(target), check.text().c_str());
      const auto image = images.find(target);
      reportFailure({UpgradeFailureKind::imageUnusable, target, 0,
                     image != images.end() ? image->second.path : std::string(), check.text()});
    }
    return;
  }
  lastPercent_ = 0;
  std::lock_guard<std::mutex> imagesGuard(imagesLock_);
  UpgradeRun next;
  next.active = true;
  next.expected = std::move(expected);
  next.serial = run_.serial + 1;
  run_ = std::move(next);
  comebackSignal_.reset();
}

UpgradeFailureKind DeviceManager::transferFailureKind(std::int32_t errorCode) {
  // Any other code the transfer might raise ends it the same way: nothing answers any more.
  return errorCode == upgradeerror::kRefused ? UpgradeFailureKind::refused : UpgradeFailureKind::noAnswer;
}

void DeviceManager::reportFailure(UpgradeFailure failure) {
  if (failure.kind != UpgradeFailureKind::imageUnusable) failure.percent = lastPercent_;
  const std::string facts = failureFactsText(failure);
  supportlog::log("%s upgrade failed: %s (at %d %%%s%s)%s%s", targetWord(failure.target),
                  upgradeFailureWords(failure.kind), failure.percent, facts.empty() ? "" : ", ", facts.c_str(),
                  failure.reason.empty() ? "" : ": ", failure.reason.c_str());
  if (failureObserver_ != nullptr) failureObserver_->onUpgradeFailed(failure);
}

DeviceManager::TransferBlocks DeviceManager::transferBlocks() const {
  std::lock_guard<std::mutex> guard(imagesLock_);
  return run_.blocks;
}

bool DeviceManager::connectionFastPace() const {
  const DeviceConnection* connection = current_.load();
  return connection != nullptr && connection->fastPace();
}

std::int32_t DeviceManager::percentOf(std::int32_t total, std::int32_t progress) {
  if (total <= 0) return 0;
  const double percent = static_cast<double>(progress) / static_cast<double>(total) * 100.0;
  if (!(percent > 0.0)) return 0;
  if (percent >= 100.0) return 100;
  return static_cast<std::int32_t>(percent);
}

// ---- discovery events ----------------------------------------------------------------------------

// Rescan timer thread.
void DeviceManager::onDeviceArrival(DeviceEntry entry, std::string devicePath) {
  std::lock_guard<std::mutex> guard(connectionLock_);
  if (connection_) return;
  // One program at a time per receiver: the whole receiver is taken before any interface of it is
  // opened. When another program holds it, nothing is opened or sent, through this interface or
  // any other of the receiver, and the screen hears who holds it.
  hid::ReceiverLockResult receiver = platform_.transport != nullptr ? platform_.transport->lockReceiver(devicePath)
                                                                    : hid::ReceiverLockResult::taken(nullptr);
  if (receiver.error.failed()) {
    if (receiver.error.cause == OpenFailure::busy) {
      supportlog::log("%s not opened: %s", shownText(devicePath).c_str(), receiverInUseText(receiver.error).c_str());
    } else {
      supportlog::log("%s not opened: the receiver cannot be locked (%s, system code %d)",
                      shownText(devicePath).c_str(), openFailureName(receiver.error.cause), receiver.error.systemCode);
    }
    const OpenFailure cause = receiver.error.cause;
    onOpenFailed(devicePath, entry.protocolVariant, std::move(receiver.error));
    notConnected(devicePath, cause);
    return;
  }
  // Opening raises onOpened or onOpenFailed on this thread, inside this lock.
  connection_ = std::make_unique<DeviceConnection>(devicePath, entry, this, platform_);
  if (!connection_->isOpen()) {
    const OpenFailure cause = lastOpenError().cause;
    connection_.reset();
    notConnected(devicePath, cause);
    return;  // the receiver is let go here, after its connection
  }
  receiverLock_ = std::move(receiver.lock);
  current_ = connection_.get();
  connection_->queryInitialStatus();
}

void DeviceManager::notConnected(const std::string& devicePath, OpenFailure cause) {
  // Not kept: a later scan may announce it (or another interface) again. An interface whose
  // reports cannot carry the protocol never will; any other cause may pass (the udev rule
  // installed, another program letting go), so it is tried again.
  if (cause != OpenFailure::unusableReportLengths && discovery_) discovery_->retryLater(devicePath);
}

// Discovery thread.
void DeviceManager::onDeviceRemoval(DeviceEntry entry, std::string devicePath) {
  std::lock_guard<std::mutex> guard(connectionLock_);
  if (!connection_ || connection_->devicePath() != devicePath) return;
  // Before the finish commands, the receiver's going away ends the upgrade; after them it is the
  // dongle's restart, and the watch over the targets' return goes on.
  std::optional<FirmwareTarget> interrupted;
  {
    std::lock_guard<std::mutex> imagesGuard(imagesLock_);
    if (run_.active && !run_.finishSent) {
      run_.active = false;
      const bool deviceOpen = run_.expected.count(kTargetDevice) != 0 && run_.done.count(kTargetDevice) == 0;
      interrupted = deviceOpen ? kTargetDevice : kTargetDongle;
    }
  }
  supportlog::log("receiver removed: %s%s", shownText(devicePath).c_str(),
                  interrupted ? ", before the finish commands" : "");
  uiListener_->onConnectionChanged(false, entry.protocolVariant);
  if (interrupted) {
    // The failed write or read that met the removal, if one did.
    UpgradeFailure gone{UpgradeFailureKind::receiverGone, *interrupted};
    gone.systemCode = connection_->lastTransportError();
    reportFailure(std::move(gone));
  }
  // close() joins the reader before the connection goes, so no event of it is still running.
  connection_->close();
  current_ = nullptr;
  connection_.reset();
  receiverLock_.reset();  // after the connection: no other program may write to it before
}

// ---- connection events ---------------------------------------------------------------------------

void DeviceManager::onOpened(std::string, std::int32_t protocolVariant) {
  {
    std::lock_guard<std::mutex> guard(openErrorLock_);
    lastOpenError_ = {};
  }
  uiListener_->onConnectionChanged(true, protocolVariant);
}

// Kept before the screen hears of it, so that a screen asking at onConnectionChanged finds it.
void DeviceManager::onOpenFailed(std::string, std::int32_t protocolVariant, OpenError error) {
  {
    std::lock_guard<std::mutex> guard(openErrorLock_);
    lastOpenError_ = error;
  }
  uiListener_->onConnectionChanged(false, protocolVariant);
}

OpenError DeviceManager::lastOpenError() const {
  std::lock_guard<std::mutex> guard(openErrorLock_);
  return lastOpenError_;
}

void DeviceManager::onDongleVersion(std::string, bool, std::string, std::string versionText) {
  versionReadBack(kTargetDongle, versionText);
  uiListener_->onDongleVersionChanged(std::move(versionText));
}

void DeviceManager::onDeviceVersion(std::string, bool, std::string, std::string versionText) {
  versionReadBack(kTargetDevice, versionText);
  uiListener_->onDeviceVersionChanged(std::move(versionText));
}

void DeviceManager::onLinkState(std::string, std::int32_t, std::int32_t linkState) {
  uiListener_->onLinkStateChanged(linkState);
}

// Reader or writer thread, under the connection's lock: the transfer is over, and no finish
// command follows.
void DeviceManager::onUpgradeFailed(std::string, FirmwareTarget target, TransferFailure failure) {
  {
    std::lock_guard<std::mutex> guard(imagesLock_);
    run_.active = false;
  }
  UpgradeFailure reported{transferFailureKind(failure.errorCode), target};
  reported.block = failure.block;
  reported.blockCount = failure.blockCount;
  reported.systemCode = failure.systemCode;
  reported.writeFailed = failure.writeFailed;
  reportFailure(std::move(reported));
}

// The connection raises onUpgradeFailed; these only pass a bare code on to it.
void DeviceManager::onDongleUpgradeFailed(std::string devicePath, std::int32_t errorCode) {
  onUpgradeFailed(std::move(devicePath), kTargetDongle, {errorCode});
}

void DeviceManager::onDeviceUpgradeFailed(std::string devicePath, std::int32_t errorCode) {
  onUpgradeFailed(std::move(devicePath), kTargetDevice, {errorCode});
}

void DeviceManager::onDongleUpgradeDone(std::string) {
  {
    std::lock_guard<std::mutex> guard(imagesLock_);
    run_.done.insert(kTargetDongle);
  }
  startWorker(&DeviceManager::finishUpgradeThread);
}

void DeviceManager::onDongleFinished(std::string) { uiListener_->onUpgradeFinished(); }

// Reader thread, under the connection's lock: the connection is alive and only queues here.
void DeviceManager::onDeviceUpgradeDone(std::string) {
  {
    std::lock_guard<std::mutex> guard(imagesLock_);
    run_.done.insert(kTargetDevice);
  }
  if (hasImage(kTargetDongle)) return;  // the dongle's transfer follows
  if (DeviceConnection* connection = current_.load()) {
    supportlog::log("trackball transfer done: sending its finish command");
    connection->sendDeviceFinish();
    finishSentTo(kTargetDevice);
    finishCommandsSent();
  }
}

void DeviceManager::onDeviceFinished(std::string) {
  if (hasImage(kTargetDongle)) return;
  startWorker(&DeviceManager::refreshVersionThread);
}

void DeviceManager::onUpgradeProgress(std::string, std::int32_t total, std::int32_t progress) {
  const std::int32_t percent = percentOf(total, progress);
  lastPercent_ = percent;
  {
    std::lock_guard<std::mutex> guard(imagesLock_);
    run_.blocks = {total, progress};
  }
  uiListener_->onProgress(percent);
}

// ---- end-of-upgrade threads ----------------------------------------------------------------------

void DeviceManager::startWorker(void (DeviceManager::*body)()) {
  std::lock_guard<std::mutex> guard(workersLock_);
  if (workersStop_.raised()) return;
  // Finished workers are joined here (at once), so a long-running tool does not collect them.
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    workers_.push_back(Worker{std::thread([this, body, done] {
                                (this->*body)();
                                done->store(true);
                              }),
                              done});
  } catch (const std::system_error&) {
    // No thread: the finish step is lost, as when the receiver goes away; nothing else breaks.
  }
}

// Own thread: the finish commands after the dongle's transfer.
void DeviceManager::finishUpgradeThread() {
  std::uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> guard(imagesLock_);
    serial = run_.serial;
  }
  // Only while this upgrade still runs: after its failure or the receiver's removal, a re-plugged
  // receiver must not get the old upgrade's finish command.
  auto stillRunning = [this, serial] {
    std::lock_guard<std::mutex> guard(imagesLock_);
    return run_.active && run_.serial == serial;
  };
  bool pauseAfterDevice = false;
  {
    std::lock_guard<std::mutex> guard(connectionLock_);
    if (!connection_ || !stillRunning()) return;
    if (hasImage(kTargetDevice)) {
      supportlog::log("transfers done: sending the trackball finish command, the dongle's %lld ms later",
                      static_cast<long long>(kFinishPauseMs));
      connection_->sendDeviceFinish();
      finishSentTo(kTargetDevice);
      pauseAfterDevice = true;
    }
  }
  if (pauseAfterDevice && platform_.clock->pause(kFinishPauseMs, workersStop_)) return;
  {
    std::lock_guard<std::mutex> guard(connectionLock_);
    if (!connection_ || !stillRunning()) return;
    supportlog::log("sending the dongle finish command: the receiver restarts");
    connection_->sendDongleFinish();
    finishSentTo(kTargetDongle);
    finishCommandsSent();
  }
  uiListener_->onUpgradeFinished();
}

// A target's finish command is out: versions it reports from now on count as its return.
void DeviceManager::finishSentTo(FirmwareTarget target) {
  std::lock_guard<std::mutex> guard(imagesLock_);
  run_.finished.insert(target);
}

// Any thread; starts the watch over the targets' return.
void DeviceManager::finishCommandsSent() {
  {
    std::lock_guard<std::mutex> guard(imagesLock_);
    if (!run_.active) return;
    run_.finishSent = true;
  }
  supportlog::log("waiting up to %lld ms for the targets to come back with their new versions",
                  static_cast<long long>(comebackLimitMs_.load()));
  startWorker(&DeviceManager::comebackWatchThread);
}

// Reader thread, under the connection's lock.
void DeviceManager::versionReadBack(FirmwareTarget target, const std::string& versionText) {
  std::lock_guard<std::mutex> guard(imagesLock_);
  // The trackball may come back before the receiver's finish command is out.
  if (!run_.active || run_.finished.count(target) == 0) return;
  const auto it = run_.expected.find(target);
  if (it == run_.expected.end() || it->second != versionText) return;
  run_.back.insert(target);
  supportlog::log("the %s is back with %s", targetWord(target), versionText.c_str());
  if (run_.finishSent && run_.back.size() == run_.expected.size()) {
    supportlog::log("every target is back: the upgrade is complete");
    run_.active = false;
    comebackSignal_.raise();
  }
}

// Own thread: a target that has not come back with its file's version in time failed.
void DeviceManager::comebackWatchThread() {
  std::uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> guard(imagesLock_);
    serial = run_.serial;
  }
  // Ends early when every target is back (or on stop()); both leave nothing to report.
  if (platform_.clock->pause(comebackLimitMs_.load(), comebackSignal_)) return;
  std::vector<FirmwareTarget> late;
  {
    std::lock_guard<std::mutex> guard(imagesLock_);
    if (!run_.active || run_.serial != serial) return;
    run_.active = false;
    for (const auto& [target, version] : run_.expected) {
      if (run_.back.count(target) != 0) continue;
      supportlog::log("the %s did not come back with %s", targetWord(target), version.c_str());
      late.push_back(target);
    }
  }
  for (const FirmwareTarget target : late) reportFailure({UpgradeFailureKind::notBack, target});
}

// Own thread: after a device-only upgrade, read the device's new version back.
void DeviceManager::refreshVersionThread() {
  uiListener_->onUpgradeFinished();
  if (platform_.clock->pause(kRefreshPauseMs, workersStop_)) return;
  std::lock_guard<std::mutex> guard(connectionLock_);
  if (!connection_) return;
  supportlog::log("reading the trackball version back");
  connection_->queryDeviceVersion();
}

}  // namespace orbitrack
