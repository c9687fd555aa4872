#include "ui/win32/upgrade_dialog.h"

#include <commctrl.h>
#include <objbase.h>
#include <oleacc.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/os.h"
#include "core/support_log.h"

namespace orbitrack {

namespace {

HINSTANCE module() { return ::GetModuleHandleW(nullptr); }

std::wstring wide(const std::string& utf8) { return os::utf16FromUtf8(utf8); }

bool isStaticClass(HWND control) {
  wchar_t name[16] = {};
  return ::GetClassNameW(control, name, 16) > 0 && ::lstrcmpiW(name, L"Static") == 0;
}

// A font of `tenths` tenths of a point at the screen's dots per inch, as CreatePointFont makes it.
HFONT pointFont(const wchar_t* face, int tenths) {
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  LOGFONTW description{};
  description.lfHeight = -::MulDiv(dpi, tenths, 720);
  description.lfWeight = FW_NORMAL;
  description.lfCharSet = DEFAULT_CHARSET;
  ::lstrcpynW(description.lfFaceName, face, LF_FACESIZE);
  return ::CreateFontIndirectW(&description);
}

constexpr UINT kEventsMessage = WM_APP;
constexpr UINT_PTR kLogoSubclassId = 0x4C47;

}  // namespace

// --- About box ---------------------------------------------------------------------------------

INT_PTR CAboutDlg::run(HWND owner) {
  return ::DialogBoxParamW(module(), MAKEINTRESOURCEW(win32res::kAboutTemplate), owner, dialogProc, 0);
}

INT_PTR CALLBACK CAboutDlg::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG: return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        ::EndDialog(hwnd, LOWORD(wParam));
        return TRUE;
      }
      return FALSE;
    default: return FALSE;
  }
}

// --- construction ------------------------------------------------------------------------------

CTolvaneOrbitrackProFWUpgradeToolDlg::CTolvaneOrbitrackProFWUpgradeToolDlg(const Platform& platform,
                                                                           std::string firmwareFolder)
    : platform_(platform),
      firmwareFolder_(std::move(firmwareFolder)),
      screen_(*this),
      events_(screen_, [this](ScreenEventAdapter::Work work) { post(std::move(work)); }) {
  icon_ = static_cast<HICON>(::LoadImageW(module(), MAKEINTRESOURCEW(win32res::kIcon), IMAGE_ICON,
                                          ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), 0));
  smallIcon_ = static_cast<HICON>(::LoadImageW(module(), MAKEINTRESOURCEW(win32res::kIcon), IMAGE_ICON,
                                               ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
}

CTolvaneOrbitrackProFWUpgradeToolDlg::~CTolvaneOrbitrackProFWUpgradeToolDlg() {
  screen_.setService(nullptr);
  // Joins every thread that may still call the adapter; then nothing is posted any more.
  devices_.reset();
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    postTarget_ = nullptr;
    queue_.clear();
  }
  if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
  for (HGDIOBJ object : {static_cast<HGDIOBJ>(titleFont_), static_cast<HGDIOBJ>(labelFont_),
                         static_cast<HGDIOBJ>(whiteBrush_), static_cast<HGDIOBJ>(scaledLogo_)}) {
    if (object != nullptr) ::DeleteObject(object);
  }
  if (icon_ != nullptr) ::DestroyIcon(icon_);
  if (smallIcon_ != nullptr) ::DestroyIcon(smallIcon_);
  accessibility_.reset();
  if (comStarted_) ::CoUninitialize();
}

bool CTolvaneOrbitrackProFWUpgradeToolDlg::create() {
  if (hwnd_ != nullptr) return true;
  HWND created = ::CreateDialogParamW(module(), MAKEINTRESOURCEW(win32res::kMainTemplate), nullptr, dialogProc,
                                      reinterpret_cast<LPARAM>(this));
  if (created == nullptr) return false;
  // The keyboard focus is hidden until a key is pressed, whatever input opened the window (the
  // dialog's creation set the UI state from the last input after its initialisation).
  ::SendMessageW(created, WM_CHANGEUISTATE, MAKEWPARAM(UIS_SET, UISF_HIDEFOCUS), 0);
  return true;
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::runModal() {
  MSG message;
  while (!ended_ && hwnd_ != nullptr) {
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got <= 0) {
      // WM_QUIT (or a broken queue) ends the run; the quit goes on to whoever runs the loop outside.
      if (got == 0) ::PostQuitMessage(static_cast<int>(message.wParam));
      break;
    }
    processMessage(message);
  }
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::processMessage(MSG& message) {
  const bool ours = hwnd_ != nullptr && (message.hwnd == hwnd_ || ::IsChild(hwnd_, message.hwnd));
  if (ours && (message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN)) showFocusCues();
  if (ours && message.message == WM_KEYDOWN) {
    const int key = static_cast<int>(message.wParam);
    if (key == keycode::kEnter || key == keycode::kSpace || key == keycode::kEscape) {
      HWND focus = ::GetFocus();
      std::optional<ControlId> focused;
      if (focus != nullptr && ::IsChild(hwnd_, focus)) focused = static_cast<ControlId>(::GetDlgCtrlID(focus));
      switch (screen_.onKeyDown(key, focused)) {
        case UpgradeScreen::KeyResult::consumed: return;
        case UpgradeScreen::KeyResult::passOn: break;
        case UpgradeScreen::KeyResult::pressFocused:
          // The button's command, once per press (bit 30: the key was already down, a repeat).
          if ((message.lParam & (1L << 30)) == 0) onCommand(::GetDlgCtrlID(focus), BN_CLICKED);
          return;
      }
    }
  }
  if (hwnd_ != nullptr && ::IsDialogMessageW(hwnd_, &message)) return;
  ::TranslateMessage(&message);
  ::DispatchMessageW(&message);
}

HWND CTolvaneOrbitrackProFWUpgradeToolDlg::control(ControlId id) const {
  return hwnd_ != nullptr ? ::GetDlgItem(hwnd_, static_cast<int>(id)) : nullptr;
}

// --- window procedure --------------------------------------------------------------------------

INT_PTR CALLBACK CTolvaneOrbitrackProFWUpgradeToolDlg::dialogProc(HWND hwnd, UINT message, WPARAM wParam,
                                                                  LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<CTolvaneOrbitrackProFWUpgradeToolDlg*>(lParam);
    ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    self->hwnd_ = hwnd;
    self->onInitDialog();
    return FALSE;  // the focus is where the set-up put it
  }
  auto* self = reinterpret_cast<CTolvaneOrbitrackProFWUpgradeToolDlg*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
  if (self == nullptr) return FALSE;
  if (message == WM_DESTROY) self->clearAnnotations();  // while the controls are still there
  if (message == WM_NCDESTROY) {
    self->hwnd_ = nullptr;
    return FALSE;
  }
  return self->handle(message, wParam, lParam);
}

INT_PTR CTolvaneOrbitrackProFWUpgradeToolDlg::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kEventsMessage: drainEvents(); return TRUE;
    case WM_ERASEBKGND: {
      RECT client;
      ::GetClientRect(hwnd_, &client);
      ::FillRect(reinterpret_cast<HDC>(wParam), &client, whiteBrush_);
      ::SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, TRUE);
      return TRUE;
    }
    case WM_CTLCOLORDLG: return reinterpret_cast<INT_PTR>(whiteBrush_);
    case WM_CTLCOLORSTATIC: return staticColours(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
    case WM_PAINT:
      if (::IsIconic(hwnd_)) {
        paintMinimised();
        return TRUE;
      }
      return FALSE;
    case WM_QUERYDRAGICON: return reinterpret_cast<INT_PTR>(icon_);
    case WM_LBUTTONDOWN: {
      POINT p{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
      ::ClientToScreen(hwnd_, &p);
      dragStart_ = p;
      RECT window;
      ::GetWindowRect(hwnd_, &window);
      dragOrigin_ = POINT{window.left, window.top};
      dragging_ = true;
      ::SetCapture(hwnd_);
      return FALSE;
    }
    case WM_MOUSEMOVE:
      if (dragging_) {
        POINT q{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        ::ClientToScreen(hwnd_, &q);
        ::SetWindowPos(hwnd_, nullptr, dragOrigin_.x + (q.x - dragStart_.x), dragOrigin_.y + (q.y - dragStart_.y), 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER);
      }
      return FALSE;
    case WM_LBUTTONUP:
      if (dragging_) {
        ::ReleaseCapture();
        dragging_ = false;
      }
      return FALSE;
    case WM_CAPTURECHANGED:
      // The capture taken away (another window, a message box): the drag is over.
      dragging_ = false;
      return FALSE;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == win32res::kAboutCommand) {
        CAboutDlg::run(hwnd_);
        return TRUE;
      }
      return FALSE;
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      for (CTransparentButton* b : {&upgradeButton_, &minimiseButton_, &closeButton_}) {
        if (b->hwnd() != nullptr && b->hwnd() == item->hwndItem) {
          b->drawItem(*item);
          return TRUE;
        }
      }
      return FALSE;
    }
    case WM_COMMAND: onCommand(LOWORD(wParam), HIWORD(wParam)); return TRUE;
    case WM_CLOSE:
      // Alt+F4 and the system menu's Close: the same guard as the close button.
      onCloseButton();
      return TRUE;
    default: return FALSE;
  }
}

INT_PTR CTolvaneOrbitrackProFWUpgradeToolDlg::staticColours(HDC dc, HWND control) {
  if (isStaticClass(control)) {
    const bool title = ::GetDlgCtrlID(control) == static_cast<int>(ControlId::titleText);
    ::SetTextColor(dc, win32res::kTextGrey);
    ::SelectObject(dc, title ? titleFont_ : labelFont_);
  }
  // The group box asks with the same message: white behind its frame as well.
  ::SetBkColor(dc, win32res::kWhite);
  ::SetBkMode(dc, OPAQUE);
  return reinterpret_cast<INT_PTR>(whiteBrush_);
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::paintMinimised() {
  PAINTSTRUCT paint;
  HDC dc = ::BeginPaint(hwnd_, &paint);
  ::SendMessageW(hwnd_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client;
  ::GetClientRect(hwnd_, &client);
  const int cx = ::GetSystemMetrics(SM_CXICON);
  const int cy = ::GetSystemMetrics(SM_CYICON);
  ::DrawIcon(dc, (client.right - client.left - cx + 1) / 2, (client.bottom - client.top - cy + 1) / 2, icon_);
  ::EndPaint(hwnd_, &paint);
}

// --- initialisation ----------------------------------------------------------------------------

void CTolvaneOrbitrackProFWUpgradeToolDlg::onInitDialog() {
  whiteBrush_ = ::CreateSolidBrush(win32res::kWhite);
  // Binding makes the three buttons owner-drawn.
  (void)upgradeButton_.attach(control(ControlId::upgradeButton));
  (void)minimiseButton_.attach(control(ControlId::minimiseButton));
  (void)closeButton_.attach(control(ControlId::closeButton));
  setUpLook();

  // The status line's longer explanations. The static texts pass the mouse through to the window
  // (so they can be dragged by), which therefore carries their tools.
  toolTip_ =
      ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr, module(), nullptr);
  if (toolTip_ != nullptr) {
    ::SendMessageW(toolTip_, TTM_SETMAXTIPWIDTH, 0, 480);
    ::SendMessageW(toolTip_, TTM_SETDELAYTIME, TTDT_AUTOPOP, 30000);
  }

  annotateControls();

  {
    std::lock_guard<std::mutex> guard(queueLock_);
    postTarget_ = hwnd_;
  }
  // The firmware shown, then the device manager started: events may arrive from here on.
  devices_ = std::make_unique<ScreenDevices>(screen_, events_, platform_, firmwareFolder_);
  screen_.setService(&devices_->service());
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::showFocusCues() {
  if (focusShown_) return;
  focusShown_ = true;
  // The system's UI state (to the top-level window, which hands WM_UPDATEUISTATE to every
  // control), and the buttons' own mark of it, for systems that keep no UI state (Wine).
  ::SendMessageW(hwnd_, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);
  for (CTransparentButton* b : {&upgradeButton_, &minimiseButton_, &closeButton_}) b->setFocusShown(true);
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::annotateControls() {
  // The annotation service is a COM object; the thread joins a single-threaded apartment.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  comStarted_ = SUCCEEDED(com);
  accessibility_ = std::make_unique<AccessibleAnnotations>();
  auto note = [this](ControlId id, const char* what, HRESULT result) {
    // One line for the first that fails (they fail alike: Wine has the service, but not its calls).
    const bool firstFailure = FAILED(result) && std::none_of(annotations_.begin(), annotations_.end(),
                                                             [](const Annotation& a) { return FAILED(a.result); });
    annotations_.push_back({id, what, result});
    if (firstFailure) {
      supportlog::log("screen readers: the %s of control %d could not be set (0x%08lx)", what, static_cast<int>(id),
                      static_cast<unsigned long>(result));
    }
  };
  for (ControlId id : {ControlId::minimiseButton, ControlId::closeButton, ControlId::upgradeButton,
                       ControlId::upgradeProgress, ControlId::logoArea}) {
    note(id, "name", accessibility_->setName(control(id), wide(accessibleName(id))));
  }
  note(ControlId::logoArea, "role", accessibility_->setRole(control(ControlId::logoArea), ROLE_SYSTEM_GRAPHIC));
  note(ControlId::statusText, "live region", accessibility_->setLiveRegion(control(ControlId::statusText)));
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::clearAnnotations() {
  if (accessibility_ == nullptr) return;
  for (const Annotation& a : annotations_) accessibility_->clear(control(a.control));
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::setUpLook() {
  // 1. The system menu's About entry, when its text exists.
  wchar_t about[256] = {};
  HMENU systemMenu = ::GetSystemMenu(hwnd_, FALSE);
  if (systemMenu != nullptr && ::LoadStringW(module(), win32res::kAboutString, about, 256) > 0) {
    ::AppendMenuW(systemMenu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(systemMenu, MF_STRING, win32res::kAboutCommand, about);
  }
  // 2. Icons.
  ::SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  ::SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_ != nullptr ? smallIcon_ : icon_));
  // The window text the task bar shows.
  ::SetWindowTextW(hwnd_, wide(toolTitle()).c_str());
  // 3. Shown, centred on the screen's work area.
  ::ShowWindow(hwnd_, SW_SHOW);
  RECT window;
  ::GetWindowRect(hwnd_, &window);
  RECT area{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (::GetMonitorInfoW(::MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor)) area = monitor.rcWork;
  const int w = window.right - window.left;
  const int h = window.bottom - window.top;
  ::SetWindowPos(hwnd_, nullptr, area.left + (area.right - area.left - w) / 2,
                 area.top + (area.bottom - area.top - h) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // 4.
  dragging_ = false;
  // 5.
  setControlText(ControlId::titleText, toolTitle());
  // 6. The logo, stretched into its area once; the area shows that copy from now on.
  scaleLogo();
  // 7. Fonts of the static lines: Arial at the screen's dots per inch.
  titleFont_ = pointFont(L"Arial", 160);
  labelFont_ = pointFont(L"Arial", 110);
  for (HWND child = ::GetWindow(hwnd_, GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT)) {
    if (!isStaticClass(child)) continue;
    const bool title = ::GetDlgCtrlID(child) == static_cast<int>(ControlId::titleText);
    ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(title ? titleFont_ : labelFont_), FALSE);
  }
  // 8.-10. No outline for minimise and close on the white window.
  for (CTransparentButton* b : {&minimiseButton_, &closeButton_}) {
    b->setTextColor(win32res::kTextGrey);
    b->setNormalColor(win32res::kWhite);
    b->setBorderColor(win32res::kWhite);
    b->setActiveBorderColor(win32res::kWhite);
  }
  upgradeButton_.setTextColor(win32res::kTextGrey);
  upgradeButton_.setNormalColor(win32res::kWhite);
  // 11.
  upgradeButton_.setCaptionFont();
  if (upgradeButton_.hwnd() != nullptr) ::SetFocus(upgradeButton_.hwnd());
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::scaleLogo() {
  HWND area = control(ControlId::logoArea);
  if (area == nullptr) return;
  auto* picture = static_cast<HBITMAP>(
      ::LoadImageW(module(), MAKEINTRESOURCEW(win32res::kLogo), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  RECT client;
  ::GetClientRect(area, &client);
  BITMAP source{};
  if (picture != nullptr && ::GetObjectW(picture, sizeof source, &source) != 0 && client.right > 0 &&
      client.bottom > 0) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = client.right;
    info.bmiHeader.biHeight = -client.bottom;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    scaledLogo_ = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC target = ::CreateCompatibleDC(nullptr);
    HDC from = ::CreateCompatibleDC(nullptr);
    HGDIOBJ oldTarget = ::SelectObject(target, scaledLogo_);
    HGDIOBJ oldFrom = ::SelectObject(from, picture);
    ::SetStretchBltMode(target, COLORONCOLOR);
    ::StretchBlt(target, 0, 0, client.right, client.bottom, from, 0, 0, source.bmWidth, source.bmHeight, SRCCOPY);
    ::SelectObject(from, oldFrom);
    ::SelectObject(target, oldTarget);
    ::DeleteDC(from);
    ::DeleteDC(target);
  }
  if (picture != nullptr) ::DeleteObject(picture);
  if (scaledLogo_ != nullptr) ::SetWindowSubclass(area, logoProc, kLogoSubclassId, reinterpret_cast<DWORD_PTR>(this));
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::paintLogo(HDC dc) {
  HWND area = control(ControlId::logoArea);
  RECT client;
  ::GetClientRect(area, &client);
  HDC from = ::CreateCompatibleDC(dc);
  HGDIOBJ old = ::SelectObject(from, scaledLogo_);
  ::BitBlt(dc, 0, 0, client.right, client.bottom, from, 0, 0, SRCCOPY);
  ::SelectObject(from, old);
  ::DeleteDC(from);
}

LRESULT CALLBACK CTolvaneOrbitrackProFWUpgradeToolDlg::logoProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                                                UINT_PTR, DWORD_PTR self) {
  auto* dialog = reinterpret_cast<CTolvaneOrbitrackProFWUpgradeToolDlg*>(self);
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(hwnd, &paint);
      dialog->paintLogo(dc);
      ::EndPaint(hwnd, &paint);
      return 0;
    }
    case WM_PRINTCLIENT: dialog->paintLogo(reinterpret_cast<HDC>(wParam)); return 0;
    case WM_ERASEBKGND: return TRUE;
    case WM_NCDESTROY: ::RemoveWindowSubclass(hwnd, logoProc, kLogoSubclassId); break;
    default: break;
  }
  return ::DefSubclassProc(hwnd, message, wParam, lParam);
}

// --- device events -----------------------------------------------------------------------------

void CTolvaneOrbitrackProFWUpgradeToolDlg::post(ScreenEventAdapter::Work work) {
  std::lock_guard<std::mutex> guard(queueLock_);
  if (postTarget_ == nullptr) return;  // the window is gone: nothing runs the item
  const bool wake = queue_.empty();
  queue_.push_back(std::move(work));
  // One message wakes the window for everything queued until it drains.
  if (wake) ::PostMessageW(postTarget_, kEventsMessage, 0, 0);
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::drainEvents() {
  std::deque<ScreenEventAdapter::Work> items;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    items.swap(queue_);
  }
  for (auto& work : items) work();
}

// --- user actions ------------------------------------------------------------------------------

void CTolvaneOrbitrackProFWUpgradeToolDlg::onCommand(int id, int notification) {
  if (notification != BN_CLICKED) return;
  switch (static_cast<ControlId>(id)) {
    case ControlId::upgradeButton:
      // A hidden button takes no command: the key rule may have hidden it while the same key went
      // on to it as the focused control.
      if (isControlVisible(ControlId::upgradeButton)) onUpgradeNow();
      break;
    case ControlId::minimiseButton: ::ShowWindow(hwnd_, SW_SHOWMINIMIZED); break;
    case ControlId::closeButton: onCloseButton(); break;
    default: break;  // IDOK and IDCANCEL from the dialog's keys: Enter and Escape never close it
  }
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::onUpgradeNow() { screen_.onUpgradeNow(); }

void CTolvaneOrbitrackProFWUpgradeToolDlg::onCloseButton() {
  if (confirmClose()) end();
}

bool CTolvaneOrbitrackProFWUpgradeToolDlg::confirmClose() {
  if (asking_) return false;  // the question is already up
  if (!screen_.upgradeUnderWay()) return true;
  asking_ = true;
  // "No" is the default. Anything but Yes keeps the upgrade going: Wine answers Escape with Cancel.
  const int answer = ::MessageBoxW(hwnd_, wide(screentext::kCloseQuestion).c_str(), wide(toolTitle()).c_str(),
                                   MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
  asking_ = false;
  return answer == IDYES;
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::end() {
  ended_ = true;
  if (hwnd_ != nullptr) {
    ::ShowWindow(hwnd_, SW_HIDE);
    ::PostMessageW(hwnd_, WM_NULL, 0, 0);  // wakes the modal run
  }
}

// --- ScreenView --------------------------------------------------------------------------------

void CTolvaneOrbitrackProFWUpgradeToolDlg::setControlText(ControlId id, const std::string& text) {
  HWND c = control(id);
  if (c == nullptr) return;
  ::SetWindowTextW(c, wide(text).c_str());
  // The status line is a live region: a screen reader says what it says now.
  if (id == ControlId::statusText) AccessibleAnnotations::textChanged(c);
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::setControlToolTip(ControlId id, const std::string& text) {
  HWND c = control(id);
  if (c == nullptr || toolTip_ == nullptr) return;
  const int key = static_cast<int>(id);
  const bool byArea = isStaticClass(c);
  std::wstring tip = wide(text);
  TOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.uFlags = TTF_SUBCLASS | (byArea ? 0 : TTF_IDISHWND);
  tool.hwnd = hwnd_;
  tool.uId = byArea ? static_cast<UINT_PTR>(key) : reinterpret_cast<UINT_PTR>(c);
  tool.hinst = module();
  tool.lpszText = tip.data();
  if (byArea) {
    ::GetWindowRect(c, &tool.rect);
    ::MapWindowPoints(HWND_DESKTOP, hwnd_, reinterpret_cast<POINT*>(&tool.rect), 2);
  }
  bool& registered = toolRegistered_[key];
  if (tip.empty()) {
    if (registered) ::SendMessageW(toolTip_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    registered = false;
  } else if (registered) {
    ::SendMessageW(toolTip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  } else {
    registered = ::SendMessageW(toolTip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool)) != FALSE;
  }
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::showControl(ControlId id, bool visible) {
  if (HWND c = control(id)) ::ShowWindow(c, visible ? SW_SHOW : SW_HIDE);
}

bool CTolvaneOrbitrackProFWUpgradeToolDlg::isControlVisible(ControlId id) const {
  // The control's own visibility within the window, also while the window is minimised.
  HWND c = control(id);
  return c != nullptr && (::GetWindowLongPtrW(c, GWL_STYLE) & WS_VISIBLE) != 0;
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::setProgressRange(int low, int high) {
  if (HWND c = control(ControlId::upgradeProgress)) ::SendMessageW(c, PBM_SETRANGE32, low, high);
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::setProgressPosition(int position) {
  if (HWND c = control(ControlId::upgradeProgress)) ::SendMessageW(c, PBM_SETPOS, position, 0);
}

ModifierKeys CTolvaneOrbitrackProFWUpgradeToolDlg::modifierKeys() const {
  auto held = [](int key) { return (::GetKeyState(key) & 0x8000) != 0; };
  return ModifierKeys{held(VK_CONTROL), held(VK_MENU), held(VK_SHIFT)};
}

}  // namespace orbitrack
