#include "transport/windows/device_notice_window.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// After windows.h, which they build on. The HID header declares C functions without saying so.
#include <dbt.h>
extern "C" {
#include <hidsdi.h>
}

#include <atomic>
#include <climits>
#include <cstddef>
#include <cwchar>
#include <mutex>
#include <string>
#include <string_view>

#include "core/ascii.h"
#include "core/os.h"

namespace orbitrack {
namespace {

// Posted by stop() only to wake GetMessageW; the loop then sees the stop flag.
constexpr UINT kStopMessage = WM_APP + 1;

// A window class of its own for every run(): two sources (or a source that outlives an earlier
// one's cleanup) never find the name taken.
std::wstring uniqueClassName() {
  static std::atomic<unsigned> counter{0};
  return L"OrbitrackDeviceNotice." + std::to_wstring(::GetCurrentProcessId()) + L"." +
         std::to_wstring(counter.fetch_add(1) + 1);
}

}  // namespace

class DeviceNoticeWindow::WindowProc {
 public:
  static LRESULT CALLBACK handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE) {
      auto* self = reinterpret_cast<DeviceNoticeWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
      if (self != nullptr) self->onDeviceChange(static_cast<unsigned>(wParam), reinterpret_cast<const void*>(lParam));
      return TRUE;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
};

void DeviceNoticeWindow::onDeviceChange(unsigned event, const void* broadcast) {
  if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(broadcast);
  if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return;
  // The name runs to the end of the block that dbch_size measures; it is not trusted to be
  // terminated within it.
  constexpr std::size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  if (header->dbch_size < nameOffset + sizeof(wchar_t)) return;
  const auto* notice = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(broadcast);
  GUID hidGuid;
  ::HidD_GetHidGuid(&hidGuid);
  if (!IsEqualGUID(notice->dbcc_classguid, hidGuid)) return;
  const auto* name = reinterpret_cast<const wchar_t*>(static_cast<const char*>(broadcast) + nameOffset);
  const std::size_t capacity = (header->dbch_size - nameOffset) / sizeof(wchar_t);
  const std::string path = os::utf8FromUtf16(std::wstring_view(name, ::wcsnlen(name, capacity)));
  if (path.empty()) return;
  if (event == DBT_DEVICEARRIVAL) {
    sink_->onInterfaceAdded(path);
  } else {
    // Notices spell the path in upper case; enumeration gives it lowered.
    sink_->onInterfaceRemoved(lowerAscii(path));
  }
}

bool DeviceNoticeWindow::run(NoticeSink& sink) {
  // Whichever way run() ends, a test waiting for the window hears of it.
  struct EndedMark {
    DeviceNoticeWindow& self;
    ~EndedMark() {
      {
        std::lock_guard lock(self.mutex_);
        self.ended_ = true;
      }
      self.stateChanged_.notify_all();
    }
  } endedMark{*this};

  sink_ = &sink;
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  const std::wstring className = uniqueClassName();
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &WindowProc::handle;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = className.c_str();
  if (::RegisterClassExW(&windowClass) == 0) return false;

  // Message-only: never shown, gets no broadcasts, needs no desktop; device notices come to it
  // because it registers for them.
  const HWND window =
      ::CreateWindowExW(0, className.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (window == nullptr) {
    ::UnregisterClassW(className.c_str(), instance);
    return false;
  }
  ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  ::HidD_GetHidGuid(&filter.dbcc_classguid);
  const HDEVNOTIFY registration = ::RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  if (registration == nullptr) {
    ::DestroyWindow(window);
    ::UnregisterClassW(className.c_str(), instance);
    return false;
  }

  // From here stop() posts to the window. The flag is read after the window is published, so a
  // stop() that came earlier and found no window still ends the loop before it waits.
  {
    std::lock_guard lock(mutex_);
    window_ = window;
  }
  stateChanged_.notify_all();

  // Notices sent to the window are handled inside GetMessageW; posted messages come out of it.
  MSG message;
  while (!stopRequested_.load()) {
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) break;  // WM_QUIT, or the queue failed
    ::DispatchMessageW(&message);
  }

  // No more posts from stop() once the window is gone.
  {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
  }
  ::UnregisterDeviceNotification(registration);
  ::DestroyWindow(window);
  ::UnregisterClassW(className.c_str(), instance);
  return true;
}

void DeviceNoticeWindow::stop() {
  stopRequested_.store(true);
  std::lock_guard lock(mutex_);
  if (window_ != nullptr) ::PostMessageW(static_cast<HWND>(window_), kStopMessage, 0, 0);
}

bool DeviceNoticeWindow::waitUntilRunning(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  stateChanged_.wait_for(lock, limit, [this] { return window_ != nullptr || ended_; });
  return window_ != nullptr;
}

void* DeviceNoticeWindow::hwnd() {
  std::lock_guard lock(mutex_);
  return window_;
}

}  // namespace orbitrack
