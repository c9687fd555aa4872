#include "devices/device_discovery.h"

#include "core/ascii.h"
#include "core/shown_text.h"
#include "core/support_log.h"
#include "protocol/messages.h"

#include <cstdio>
#include <optional>
#include <utility>

namespace orbitrack {

namespace {

// Four lower-case hexadecimal digits, zero-padded, as the IDs appear in interface paths.
std::string hex4(std::int32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id));
  return text;
}

}  // namespace

DeviceDiscovery::DeviceDiscovery(DeviceDiscoveryListener* listener, const Platform& platform)
    : listener_(listener), platform_(platform) {
  if (platform_.transport != nullptr) {
    // Enumeration initialises again on its own, so a failure here changes nothing.
    (void)platform_.transport->init();
    noticeSource_ = platform_.transport->createNoticeSource();
  }
  // The timer exists before the discovery thread starts: the first add notice may arm it at once.
  rescanTimer_ = std::make_unique<TickTimer>([this] { scanDevices(); });
  if (noticeSource_) {
    // A source that cannot be set up returns at once; the start-up scan still runs.
    discoveryThread_ = std::thread([this] { (void)noticeSource_->run(*this); });
  }
  rescanTimer_->arm();
  retryThread_ = std::thread([this] { retryLoop(); });
}

DeviceDiscovery::~DeviceDiscovery() { stop(); }

void DeviceDiscovery::stop() {
  // Raised first so that a running scan ends at its next pause and releases scanLock_, on which a
  // removal on the discovery thread may be waiting.
  stopSignal_.raise();
  if (noticeSource_) noticeSource_->stop();
  if (discoveryThread_.joinable() && discoveryThread_.get_id() != std::this_thread::get_id()) {
    discoveryThread_.join();
  }
  if (rescanTimer_) rescanTimer_->stop();
  {
    // Taken so that the retry thread either sees the raised signal or is already waiting.
    std::lock_guard<std::mutex> guard(retryLock_);
  }
  retryWake_.notify_all();
  if (retryThread_.joinable() && retryThread_.get_id() != std::this_thread::get_id()) retryThread_.join();
}

void DeviceDiscovery::retryLater(const std::string& devicePath) {
  {
    std::lock_guard<std::mutex> guard(knownDevicesLock_);
    knownDevices_.erase(devicePath);
  }
  {
    std::lock_guard<std::mutex> guard(retryLock_);
    retryWanted_ = true;
  }
  supportlog::log("trying %s again in %lld ms", shownText(devicePath).c_str(), static_cast<long long>(kRetryMs));
  retryWake_.notify_all();
}

// Retry thread: asleep (no wake-ups) until a retry is wanted.
void DeviceDiscovery::retryLoop() {
  Clock& clock = platform_.clock != nullptr ? *platform_.clock : steadyClock();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(retryLock_);
      retryWake_.wait(lock, [this] { return retryWanted_ || stopSignal_.raised(); });
      if (stopSignal_.raised()) return;
      retryWanted_ = false;
    }
    if (clock.pause(kRetryMs, stopSignal_)) return;
    scanDevices();
  }
}

std::map<std::string, DeviceEntry> DeviceDiscovery::knownDevices() const {
  std::lock_guard<std::mutex> guard(knownDevicesLock_);
  return knownDevices_;
}

// Discovery thread. Only arms the timer; the scan decides what is announced.
void DeviceDiscovery::onInterfaceAdded(std::string path) {
  const std::string lowered = lowerAscii(std::move(path));
  for (const DeviceEntry& supported : platform_.supportedDevices) {
    if (lowered.find(hex4(supported.vendorId)) != std::string::npos &&
        lowered.find(hex4(supported.productId)) != std::string::npos) {
      rescanTimer_->arm();
    }
  }
}

// Discovery thread.
void DeviceDiscovery::onInterfaceRemoved(std::string path) {
  const std::string key = lowerAscii(std::move(path));
  // Waits for a running scan: a path it enumerated is then either announced and removed here, or
  // never announced at all, instead of staying known after it is gone.
  std::lock_guard<std::mutex> scanGuard(scanLock_);
  std::optional<DeviceEntry> removed;
  {
    std::lock_guard<std::mutex> guard(knownDevicesLock_);
    const auto found = knownDevices_.find(key);
    if (found == knownDevices_.end()) return;
    removed = found->second;
    knownDevices_.erase(found);
  }
  supportlog::log("receiver interface gone: %s", shownText(key).c_str());
  if (listener_ != nullptr) listener_->onDeviceRemoval(*removed, key);
}

// Rescan timer thread (or a test's thread).
void DeviceDiscovery::scanDevices() {
  std::lock_guard<std::mutex> scanGuard(scanLock_);
  if (platform_.transport == nullptr || stopSignal_.raised()) return;
  Clock& clock = platform_.clock != nullptr ? *platform_.clock : steadyClock();
  const std::vector<hid::DeviceInfo> records = platform_.transport->enumerate();
  for (const hid::DeviceInfo& record : records) {
    const int variant = variantOfUsagePage(record.usagePage);
    if (!record.path.empty() && record.hasProduct && isProtocolVariant(variant)) {
      for (const DeviceEntry& supported : platform_.supportedDevices) {
        if (supported.vendorId == record.vendorId && supported.productId == record.productId) {
          announceArrival(record.path, variant);
        }
      }
    }
    // After every record, qualifying or not. stop() ends the scan here.
    if (clock.pause(kScanPauseMs, stopSignal_)) return;
  }
}

void DeviceDiscovery::announceArrival(const std::string& path, int variant) {
  // Of the entry only the variant is filled in; nothing downstream reads the rest.
  DeviceEntry entry;
  entry.protocolVariant = variant;
  bool inserted = false;
  {
    std::lock_guard<std::mutex> guard(knownDevicesLock_);
    inserted = knownDevices_.emplace(path, entry).second;
  }
  if (inserted) supportlog::log("receiver interface found: %s, protocol variant %d", shownText(path).c_str(), variant);
  if (inserted && listener_ != nullptr) listener_->onDeviceArrival(entry, path);
}

}  // namespace orbitrack
