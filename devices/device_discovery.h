#pragma once
// Finds the supported receiver's interfaces at start and on plug-in, and reports their removal.
//
// Threads: the discovery thread runs the platform's notice source (removals, arming the timer);
// the rescan timer's thread runs scanDevices (arrivals); the retry thread sleeps until an
// interface could not be opened, then scans again kRetryMs later. knownDevicesLock_ keeps them
// apart; neither it nor retryLock_ is ever held while the listener is called.
//
// Lock order (outermost first): scanLock_, knownDevicesLock_. scanLock_ is held for a whole scan
// and a whole removal, listener calls included, so that a removal never falls between a scan's
// enumeration and its announcement of the same path.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/listeners.h"
#include "devices/tick_timer.h"
#include "transport/notice_source.h"
#include "transport/platform.h"

namespace orbitrack {

class DeviceDiscovery final : private NoticeSink {
 public:
  static constexpr int kScanPauseMs = 5;
  // How long after a failed open the interface is looked for again.
  static constexpr std::int64_t kRetryMs = 3000;

  // Starts the discovery thread and arms the rescan timer (first scan about 100 ticks later).
  DeviceDiscovery(DeviceDiscoveryListener* listener, const Platform& platform);
  ~DeviceDiscovery() override;  // stop()
  DeviceDiscovery(const DeviceDiscovery&) = delete;
  DeviceDiscovery& operator=(const DeviceDiscovery&) = delete;

  // One full scan (rescan timer thread; tests may call it directly).
  void scanDevices();
  // Stops the notice source and the timers and joins their threads. The product never calls it.
  void stop();
  // An announced interface could not be opened: it is forgotten, so that the next scan announces
  // it again, and a scan follows in kRetryMs. Any thread.
  void retryLater(const std::string& devicePath);

  [[nodiscard]] std::map<std::string, DeviceEntry> knownDevices() const;
  [[nodiscard]] std::uint64_t scanCount() const { return rescanTimer_ ? rescanTimer_->firings() : 0; }

 private:
  // NoticeSink (discovery thread)
  void onInterfaceAdded(std::string path) override;
  void onInterfaceRemoved(std::string path) override;

  // Rescan timer thread: records the interface unless known, then announces it.
  void announceArrival(const std::string& path, int variant);
  // Retry thread.
  void retryLoop();

  DeviceDiscoveryListener* const listener_;
  Platform platform_;
  std::unique_ptr<NoticeSource> noticeSource_;
  std::mutex scanLock_;
  StopSignal stopSignal_;  // raised by stop(); cuts the scan's pauses short
  mutable std::mutex knownDevicesLock_;
  std::map<std::string, DeviceEntry> knownDevices_;
  std::unique_ptr<TickTimer> rescanTimer_;
  std::mutex retryLock_;
  std::condition_variable retryWake_;
  bool retryWanted_ = false;  // under retryLock_
  std::thread discoveryThread_;
  std::thread retryThread_;
};

}  // namespace orbitrack
