#pragma once
// The Win32 window against the in-process emulated receiver, on the test's own thread: the test
// pumps the thread's messages through the window's processMessage as the modal run does, and
// reads what the window shows back through Win32 calls.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/os.h"
#include "emulator/emulator.h"
#include "emulator/firmware_file.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"
#include "support/upgrade_receiver.h"
#include "ui/win32/upgrade_dialog.h"

namespace orbitrack::win32test {

// Trackball 1.2.3.5 -> 1.2.4.7, receiver 1.0.0.2 -> 1.0.1.3, as the Qt window's runs.
struct Rig {
  explicit Rig(const emu::Faults& faults = {}, bool withFirmware = true) {
    emu::ReceiverConfig config = testing::upgradeReceiver();
    config.dongleVersion = emu::makeVersionBlock(1, 0, 0, 2);
    config.deviceVersion = emu::makeVersionBlock(1, 2, 3, 5);
    config.faults = faults;
    emulator.addReceiver(config);
    if (withFirmware) {
      EXPECT_TRUE(emu::writeFirmwareFile(temp.file("trackball.bin"), kTargetDevice, 1, 2, 4, 7, deviceBody));
      EXPECT_TRUE(emu::writeFirmwareFile(temp.file("receiver.bin"), kTargetDongle, 1, 0, 1, 3, dongleBody));
    }
  }

  emu::Emulator emulator;
  std::unique_ptr<hid::Backend> backend = emulator.createBackend();
  testing::TempDir temp{"orbitrack-win32"};
  const std::vector<std::uint8_t> deviceBody = emu::makeBody(3000, 1);
  const std::vector<std::uint8_t> dongleBody = emu::makeBody(2000, 2);
  Platform platform = testing::testPlatform(*backend);
};

inline std::string utf8(const std::wstring& text) { return os::utf8FromUtf16(text); }

inline std::string windowText(HWND hwnd) {
  wchar_t buffer[1024] = {};
  ::GetWindowTextW(hwnd, buffer, 1024);
  return utf8(buffer);
}

// The window of one test, created on the test's thread.
class Window {
 public:
  explicit Window(Rig& rig)
      : dialog_(std::make_unique<CTolvaneOrbitrackProFWUpgradeToolDlg>(rig.platform, rig.temp.path())) {
    created_ = dialog_->create();
  }
  ~Window() { dialog_.reset(); }

  [[nodiscard]] bool created() const { return created_; }
  CTolvaneOrbitrackProFWUpgradeToolDlg& dialog() { return *dialog_; }
  HWND hwnd() const { return dialog_->hwnd(); }
  HWND item(ControlId id) const { return ::GetDlgItem(hwnd(), static_cast<int>(id)); }

  std::string text(ControlId id) const {
    wchar_t buffer[1024] = {};
    ::GetDlgItemTextW(hwnd(), static_cast<int>(id), buffer, 1024);
    return utf8(buffer);
  }
  bool visible(ControlId id) const { return ::IsWindowVisible(item(id)) != FALSE; }
  int barPosition() const {
    return static_cast<int>(::SendMessageW(item(ControlId::upgradeProgress), PBM_GETPOS, 0, 0));
  }
  std::string status() const { return text(ControlId::statusText); }

  // The tooltip text registered for a static control (a tool of the window, keyed by the id).
  std::string toolTip(ControlId id) const {
    wchar_t buffer[2048] = {};
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = hwnd();
    tool.uId = static_cast<UINT_PTR>(id);
    tool.lpszText = buffer;
    ::SendMessageW(dialog_->toolTipWindow(), TTM_GETTEXTW, 2048, reinterpret_cast<LPARAM>(&tool));
    return utf8(buffer);
  }

  // Runs the thread's messages through the window until `done` holds or `ms` pass; `each` runs
  // after every batch (to watch what the window shows on the way).
  bool pumpUntil(const std::function<bool()>& done, int ms, const std::function<void()>& each = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      MSG message;
      while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) dialog_->processMessage(message);
      if (each) each();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ::MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
  }
  void pump(int ms) {
    (void)pumpUntil([] { return false; }, ms);
  }

  bool awaitOffer() {
    const bool offered = pumpUntil([this] { return visible(ControlId::upgradeButton); }, 20000);
    EXPECT_TRUE(offered) << "Upgrade Now not offered; status: " << status();
    return offered;
  }

  // A click of a button as the mouse gives it (the control's own BM_CLICK).
  void click(ControlId id) { ::SendMessageW(item(id), BM_CLICK, 0, 0); }

 private:
  std::unique_ptr<CTolvaneOrbitrackProFWUpgradeToolDlg> dialog_;
  bool created_ = false;
};

// A visible dialog (a message box, the About box) that `owner` owns, on the owner's thread; null
// when there is none. Any thread.
inline HWND ownedDialog(HWND owner) {
  struct Search {
    HWND owner;
    HWND found;
  } search{owner, nullptr};
  ::EnumThreadWindows(
      ::GetWindowThreadProcessId(owner, nullptr),
      [](HWND hwnd, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        wchar_t name[16] = {};
        ::GetClassNameW(hwnd, name, 16);
        if (std::wstring(name) == L"#32770" && hwnd != s->owner && ::GetWindow(hwnd, GW_OWNER) == s->owner &&
            ::IsWindowVisible(hwnd)) {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The menu window (class #32768, the system menu's) that `thread` shows; null when there is none.
// Any thread.
inline HWND shownMenu(DWORD thread) {
  HWND found = nullptr;
  ::EnumThreadWindows(
      thread,
      [](HWND hwnd, LPARAM p) -> BOOL {
        wchar_t name[16] = {};
        ::GetClassNameW(hwnd, name, 16);
        if (std::wstring(name) == L"#32768" && ::IsWindowVisible(hwnd)) {
          *reinterpret_cast<HWND*>(p) = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Answers the next message box the window's thread shows, from a thread of its own (the box runs
// its own modal loop on the window's thread).
class BoxAnswerer {
 public:
  enum class Answer { escape, no, yes };

  BoxAnswerer(HWND owner, Answer answer) : owner_(owner), thread_([this, answer] { run(answer); }) {}
  ~BoxAnswerer() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  bool seen = false;
  std::string text;
  std::string title;
  bool noIsDefault = false;

 private:
  void run(Answer answer) {
    HWND box = nullptr;
    for (int i = 0; i < 1000 && box == nullptr; ++i) {
      box = ownedDialog(owner_);
      if (box == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (box == nullptr) return;
    seen = true;
    wchar_t buffer[1024] = {};
    ::GetDlgItemTextW(box, 0xFFFF, buffer, 1024);  // the message box's text control
    text = utf8(buffer);
    ::GetWindowTextW(box, buffer, 1024);
    title = utf8(buffer);
    noIsDefault = (::GetWindowLongW(::GetDlgItem(box, IDNO), GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
    switch (answer) {
      case Answer::escape: ::PostMessageW(box, WM_KEYDOWN, VK_ESCAPE, 0); break;
      case Answer::no:
        ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED),
                       reinterpret_cast<LPARAM>(::GetDlgItem(box, IDNO)));
        break;
      case Answer::yes:
        ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED),
                       reinterpret_cast<LPARAM>(::GetDlgItem(box, IDYES)));
        break;
    }
  }

  HWND owner_;
  std::thread thread_;
};

// The common controls the window needs, as the application registers them.
inline void registerCommonControls() {
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_WIN95_CLASSES;
  ::InitCommonControlsEx(&controls);
}

}  // namespace orbitrack::win32test
