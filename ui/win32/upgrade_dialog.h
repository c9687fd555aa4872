#pragma once
// The tool's one window on Windows: the dialog of template 102, without a title bar, white, with
// the logo, its own minimise and close buttons and the upgrade screen (UpgradeScreen). The device
// side is ScreenDevices', whose service the screen calls as the command line's does; its events
// reach the screen through a ScreenEventAdapter whose post queues them and wakes the dialog with
// one WM_APP, drained on the user-interface thread in order. The keyboard focus shows from the
// first key press on (the window's UI state), and Dynamic Annotation names the controls for
// screen readers.
//
// Threads: the adapter's operations run on worker threads and only queue; every other member runs
// on the thread that created the window.
#include <windows.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/screen_devices.h"
#include "app/screen_event_adapter.h"
#include "app/upgrade_screen.h"
#include "transport/platform.h"
#include "ui/win32/accessible_names.h"
#include "ui/win32/transparent_button.h"

namespace orbitrack {

namespace win32res {
inline constexpr int kMainTemplate = 102;
inline constexpr int kAboutTemplate = 100;
inline constexpr int kAboutString = 101;
inline constexpr int kIcon = 128;
inline constexpr int kLogo = 131;
inline constexpr UINT kAboutCommand = 0x0010;  // the system menu's About entry
inline constexpr COLORREF kTextGrey = RGB(113, 112, 115);
inline constexpr COLORREF kWhite = RGB(255, 255, 255);
}  // namespace win32res

// The About box (template 100), modal over `owner`.
class CAboutDlg {
 public:
  static INT_PTR run(HWND owner);

 private:
  static INT_PTR CALLBACK dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};

class CTolvaneOrbitrackProFWUpgradeToolDlg final : private ScreenView {
 public:
  // The window on a platform (transport, clock, receivers) and firmware folder: the folder the user
  // named, or empty to look in the usual places.
  CTolvaneOrbitrackProFWUpgradeToolDlg(const Platform& platform, std::string firmwareFolder);
  // Stops the device manager (nothing is posted after that), then destroys the window.
  ~CTolvaneOrbitrackProFWUpgradeToolDlg() override;
  CTolvaneOrbitrackProFWUpgradeToolDlg(const CTolvaneOrbitrackProFWUpgradeToolDlg&) = delete;
  CTolvaneOrbitrackProFWUpgradeToolDlg& operator=(const CTolvaneOrbitrackProFWUpgradeToolDlg&) = delete;

  // Creates the window from template 102; its initialisation starts the device side. False (with
  // GetLastError's cause) when the window could not be created.
  [[nodiscard]] bool create();
  // The modal run: every message of the thread through processMessage() until the window ends.
  void runModal();
  // One message as the modal run handles it: the key rule first for key-downs (WM_KEYDOWN) of the
  // window and its controls, then the dialog's own keyboard handling, then dispatch. Alt with a key
  // (WM_SYSKEYDOWN: Alt+Space opens the system menu) is the system's and never the rule's.
  void processMessage(MSG& message);
  // The close button or the system's close was answered with closing (or nothing was under way).
  [[nodiscard]] bool ended() const { return ended_; }

  [[nodiscard]] HWND hwnd() const { return hwnd_; }
  [[nodiscard]] HWND control(ControlId id) const;
  [[nodiscard]] HWND toolTipWindow() const { return toolTip_; }
  [[nodiscard]] UpgradeScreen& upgradeScreen() { return screen_; }
  [[nodiscard]] ToUIMessageListener& listener() { return events_; }
  [[nodiscard]] CTransparentButton& upgradeButton() { return upgradeButton_; }
  [[nodiscard]] CTransparentButton& minimiseButton() { return minimiseButton_; }
  [[nodiscard]] CTransparentButton& closeButton() { return closeButton_; }
  [[nodiscard]] bool dragging() const { return dragging_; }
  // A key was pressed in the window: the buttons show the keyboard focus from then on.
  [[nodiscard]] bool focusShown() const { return focusShown_; }
  [[nodiscard]] HFONT titleFont() const { return titleFont_; }
  [[nodiscard]] HFONT labelFont() const { return labelFont_; }
  // The logo as stretched into the logo area once (null before the window exists).
  [[nodiscard]] HBITMAP scaledLogo() const { return scaledLogo_; }
  // What each annotation of the controls returned (S_OK: set), in the order they were made.
  struct Annotation {
    ControlId control;
    const char* what;  // "name", "role", "live region"
    HRESULT result;
  };
  [[nodiscard]] const std::vector<Annotation>& annotations() const { return annotations_; }

 private:
  static INT_PTR CALLBACK dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK logoProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR self);
  INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
  void onInitDialog();
  void setUpLook();
  void scaleLogo();
  void paintLogo(HDC dc);
  void drainEvents();
  void post(ScreenEventAdapter::Work work);
  void onCommand(int id, int notification);
  void onUpgradeNow();
  void onCloseButton();
  // Asks before closing while an upgrade is under way; true to close.
  bool confirmClose();
  void end();
  void paintMinimised();
  // From the first key pressed in the window on, the buttons show the keyboard focus.
  void showFocusCues();
  void annotateControls();
  void clearAnnotations();
  INT_PTR staticColours(HDC dc, HWND control);  // WM_CTLCOLORSTATIC

  // ScreenView (user-interface thread)
  void setControlText(ControlId id, const std::string& text) override;
  void setControlToolTip(ControlId id, const std::string& text) override;
  void showControl(ControlId id, bool visible) override;
  [[nodiscard]] bool isControlVisible(ControlId id) const override;
  void setProgressRange(int low, int high) override;
  void setProgressPosition(int position) override;
  [[nodiscard]] ModifierKeys modifierKeys() const override;

  const Platform platform_;
  const std::string firmwareFolder_;
  HWND hwnd_ = nullptr;
  HWND toolTip_ = nullptr;
  std::map<int, bool> toolRegistered_;
  HICON icon_ = nullptr;
  HICON smallIcon_ = nullptr;
  HFONT titleFont_ = nullptr;
  HFONT labelFont_ = nullptr;
  HBRUSH whiteBrush_ = nullptr;
  HBITMAP scaledLogo_ = nullptr;
  CTransparentButton upgradeButton_;
  CTransparentButton minimiseButton_;
  CTransparentButton closeButton_;
  bool dragging_ = false;
  POINT dragStart_{};   // screen position of the pointer when the drag began
  POINT dragOrigin_{};  // screen position of the window's top-left corner then
  bool ended_ = false;
  bool focusShown_ = false;
  bool asking_ = false;      // the close guard's question is up
  bool comStarted_ = false;  // CoInitializeEx succeeded on this thread and is undone at the end
  std::unique_ptr<AccessibleAnnotations> accessibility_;
  std::vector<Annotation> annotations_;

  // Work items of the adapter, and the window that drains them; null once it is gone. The lock is
  // taken by worker threads under any of the device side's locks (docs/architecture.md, lock order)
  // and is innermost: it guards one push or swap and a PostMessageW, which never waits.
  std::mutex queueLock_;
  std::deque<ScreenEventAdapter::Work> queue_;
  HWND postTarget_ = nullptr;

  UpgradeScreen screen_;
  ScreenEventAdapter events_;
  std::unique_ptr<ScreenDevices> devices_;
};

}  // namespace orbitrack
