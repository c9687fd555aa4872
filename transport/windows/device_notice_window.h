#pragma once
// Hotplug notices for HID interfaces on Windows: WM_DEVICECHANGE messages that the system sends to
// a message-only window registered for the HID interface class.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "transport/notice_source.h"

namespace orbitrack {

class DeviceNoticeWindow final : public NoticeSource {
 public:
  DeviceNoticeWindow() = default;
  ~DeviceNoticeWindow() override = default;
  DeviceNoticeWindow(const DeviceNoticeWindow&) = delete;
  DeviceNoticeWindow& operator=(const DeviceNoticeWindow&) = delete;

  // Discovery thread. The window is made here, not in the constructor: its messages arrive on the
  // thread that created it, which must be the one that pumps them. An arrival gives the interface
  // path as the system spells it (upper-case "VID_xxxx&PID_xxxx" among it); a removal gives it
  // ASCII-lowered, the form that enumeration gives. Returns false at once when the window or the
  // registration cannot be made.
  bool run(NoticeSink& sink) override;
  // Any thread; sticky: a stop before run() makes run() return at once.
  void stop() override;

  // For tests: waits until run() has its window registered for notices, or has ended; true in the
  // first case. hwnd() is that window (an HWND) while run() pumps its messages, null otherwise.
  [[nodiscard]] bool waitUntilRunning(std::chrono::milliseconds limit);
  [[nodiscard]] void* hwnd();

 private:
  class WindowProc;  // the window procedure, in the source file with the Windows types it takes
  // A WM_DEVICECHANGE event and its DEV_BROADCAST_HDR.
  void onDeviceChange(unsigned event, const void* broadcast);

  std::atomic<bool> stopRequested_{false};
  NoticeSink* sink_ = nullptr;  // run()'s thread only

  std::mutex mutex_;
  std::condition_variable stateChanged_;
  void* window_ = nullptr;  // guarded by mutex_: stop() posts to it only while it exists
  bool ended_ = false;      // guarded by mutex_
};

}  // namespace orbitrack
