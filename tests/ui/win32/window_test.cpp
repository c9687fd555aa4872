// The Win32 window under Wine with no display (the null graphics driver), against the in-process
// emulated receiver: start-up, the offer, a whole upgrade, failures and why, the close guard and
// the key rule. What the window shows is read back through Win32 calls.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/device_types.h"
#include "ui/win32/upgrade_app.h"
#include "ui/win32/upgrade_dialog.h"
#include "window_rig.h"

namespace orbitrack::win32test {
namespace {

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerCommonControls(); }
};

// --- start-up and the look's fixed parts -----------------------------------------------------------

TEST_F(WindowTest, StartUpShowsBothVersionsAndOffersTheUpgrade) {
  Rig rig;
  Window window(rig);
  ASSERT_TRUE(window.created()) << "error " << ::GetLastError();

  EXPECT_EQ(windowText(window.hwnd()), "Orbitrack QX510 FW Upgrade Tool");
  EXPECT_EQ(window.text(ControlId::titleText), "Orbitrack QX510 FW Upgrade Tool");
  EXPECT_EQ(window.text(ControlId::newDeviceText), "New Device FW Version: 1.2.4.7");
  EXPECT_EQ(window.text(ControlId::newDongleText), "New Dongle FW Version: 1.0.1.3");
  ASSERT_TRUE(window.awaitOffer());
  EXPECT_EQ(window.status(), screentext::kReady);
  EXPECT_EQ(window.text(ControlId::currentDeviceText), "Current Device FW Version: 1.2.3.5");
  EXPECT_EQ(window.text(ControlId::currentDongleText), "Current Dongle FW Version: 1.0.0.2");
  EXPECT_FALSE(window.visible(ControlId::upgradeProgress));
  // The owner-drawn buttons keep their captions as window texts (screen readers hear the
  // annotated names instead).
  EXPECT_EQ(window.text(ControlId::upgradeButton), "Upgrade Now");
  EXPECT_EQ(window.text(ControlId::minimiseButton), "一");
  EXPECT_EQ(window.text(ControlId::closeButton), "X");
}

TEST_F(WindowTest, WindowStylesIconsMenuAndTabOrder) {
  Rig rig;
  Window window(rig);
  ASSERT_TRUE(window.created());
  const LONG style = ::GetWindowLongW(window.hwnd(), GWL_STYLE);
  EXPECT_NE(style & WS_CAPTION, static_cast<LONG>(WS_CAPTION)) << "no title bar";
  EXPECT_TRUE((style & WS_POPUP) != 0);
  EXPECT_TRUE((style & WS_SYSMENU) != 0);
  EXPECT_FALSE((style & WS_THICKFRAME) != 0) << "no sizing border";
  EXPECT_TRUE((::GetWindowLongW(window.hwnd(), GWL_EXSTYLE) & WS_EX_APPWINDOW) != 0);
  for (ControlId id : {ControlId::upgradeButton, ControlId::minimiseButton, ControlId::closeButton}) {
    EXPECT_EQ(::GetWindowLongW(window.item(id), GWL_STYLE) & BS_TYPEMASK, BS_OWNERDRAW) << static_cast<int>(id);
  }
  EXPECT_NE(::SendMessageW(window.hwnd(), WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(::SendMessageW(window.hwnd(), WM_GETICON, ICON_SMALL, 0), 0);

  // The system menu ends with a separator and the About entry of string 101.
  HMENU menu = ::GetSystemMenu(window.hwnd(), FALSE);
  ASSERT_NE(menu, nullptr);
  const int count = ::GetMenuItemCount(menu);
  ASSERT_GE(count, 2);
  EXPECT_EQ(::GetMenuItemID(menu, count - 1), static_cast<UINT>(win32res::kAboutCommand));
  wchar_t entry[256] = {};
  ::GetMenuStringW(menu, count - 1, entry, 256, MF_BYPOSITION);
  EXPECT_EQ(utf8(entry), "关于 Orbitrack FW Tool(&A)...");
  MENUITEMINFOW separator{};
  separator.cbSize = sizeof separator;
  separator.fMask = MIIM_FTYPE;
  ASSERT_TRUE(::GetMenuItemInfoW(menu, count - 2, TRUE, &separator));
  EXPECT_NE(separator.fType & MFT_SEPARATOR, 0u);

  // Tab goes through the template's tab stops in template order, once Upgrade Now is shown.
  ASSERT_TRUE(window.awaitOffer());
  HWND minimise = window.item(ControlId::minimiseButton);
  HWND close = window.item(ControlId::closeButton);
  HWND upgrade = window.item(ControlId::upgradeButton);
  EXPECT_EQ(::GetNextDlgTabItem(window.hwnd(), minimise, FALSE), close);
  EXPECT_EQ(::GetNextDlgTabItem(window.hwnd(), close, FALSE), upgrade);
  EXPECT_EQ(::GetNextDlgTabItem(window.hwnd(), upgrade, FALSE), minimise);
  // The set-up gave Upgrade Now the focus.
  EXPECT_EQ(::GetFocus(), upgrade);
}

// --- the command line ------------------------------------------------------------------------------

TEST(WindowArguments, FirmwareDirNamesTheFolder) {
  struct Row {
    std::vector<std::string> arguments;
    std::string folder;
  };
  const Row rows[] = {
      {{}, ""},
      {{"--firmware-dir", "C:\\Firmware"}, "C:\\Firmware"},
      {{"--firmware-dir", "D:\\固件"}, "D:\\固件"},
      {{"--firmware-dir"}, ""},  // no folder after it: the usual places
      {{"--other", "--firmware-dir", "E:\\a b"}, "E:\\a b"},
  };
  for (const Row& row : rows) {
    const CTolvaneOrbitrackProFWUpgradeToolApp app(row.arguments);
    EXPECT_EQ(app.firmwareFolder(), row.folder) << ::testing::PrintToString(row.arguments);
  }
}

// --- the resources made from resources/ at build time ----------------------------------------------

TEST_F(WindowTest, ResourcesMadeFromTheSharedFiles) {
  HMODULE self = ::GetModuleHandleW(nullptr);
  // The icon group holds the five pictures of resources/icon-*.png, largest 256 (written as 0).
  HRSRC group = ::FindResourceW(self, MAKEINTRESOURCEW(win32res::kIcon), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(group, nullptr);
  const auto* dir = static_cast<const BYTE*>(::LockResource(::LoadResource(self, group)));
  ASSERT_NE(dir, nullptr);
  const int count = dir[4] | (dir[5] << 8);
  ASSERT_EQ(count, 5);
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) sizes.push_back(dir[6 + 14 * i] == 0 ? 256 : dir[6 + 14 * i]);
  EXPECT_EQ(sizes, (std::vector<int>{64, 96, 128, 192, 256}));
  // The logo: 1140 x 245, 24 bits.
  auto* logo = static_cast<HBITMAP>(
      ::LoadImageW(self, MAKEINTRESOURCEW(win32res::kLogo), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  ASSERT_NE(logo, nullptr);
  BITMAP bitmap{};
  ::GetObjectW(logo, sizeof bitmap, &bitmap);
  EXPECT_EQ(bitmap.bmWidth, 1140);
  EXPECT_EQ(bitmap.bmHeight, 245);
  EXPECT_EQ(bitmap.bmBitsPixel, 24);
  ::DeleteObject(logo);
  // The manifest and the version.
  EXPECT_NE(::FindResourceW(self, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)), nullptr);  // RT_MANIFEST
  HRSRC version = ::FindResourceW(self, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));      // RT_VERSION
  ASSERT_NE(version, nullptr);
  const auto* block = static_cast<const VS_FIXEDFILEINFO*>(nullptr);
  const BYTE* data = static_cast<const BYTE*>(::LockResource(::LoadResource(self, version)));
  const DWORD length = ::SizeofResource(self, version);
  // VS_FIXEDFILEINFO follows its signature inside the VS_VERSIONINFO block.
  for (DWORD at = 0; at + sizeof(VS_FIXEDFILEINFO) <= length; at += 4) {
    const auto* candidate = reinterpret_cast<const VS_FIXEDFILEINFO*>(data + at);
    if (candidate->dwSignature == 0xFEEF04BD) {
      block = candidate;
      break;
    }
  }
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->dwFileVersionMS, 0x00000000u);  // 0.0
  EXPECT_EQ(block->dwFileVersionLS, 0x00000003u);  // 0.3, the project's version 0.0.0.3
  // The templates' texts in UTF-8 arrived whole (the .rc declares its code page).
  wchar_t about[256] = {};
  ASSERT_GT(::LoadStringW(self, win32res::kAboutString, about, 256), 0);
  EXPECT_EQ(utf8(about), "关于 Orbitrack FW Tool(&A)...");
}

TEST_F(WindowTest, SystemMenuAboutOpensTheAboutBox) {
  Rig rig;
  Window window(rig);
  ASSERT_TRUE(window.created());
  BoxAnswerer answerer(window.hwnd(), BoxAnswerer::Answer::escape);
  // The About box runs modally on this thread until the answerer's Escape closes it.
  ::SendMessageW(window.hwnd(), WM_SYSCOMMAND, win32res::kAboutCommand, 0);
  answerer.join();
  ASSERT_TRUE(answerer.seen);
  EXPECT_EQ(answerer.title, "关于 Orbitrack FW Tool");
  EXPECT_FALSE(window.dialog().ended());
  EXPECT_TRUE(::IsWindowVisible(window.hwnd()));
}

// --- moving the window by its body ----------------------------------------------------------------

TEST_F(WindowTest, DragByTheBodyMovesTheWindowByThePointersTravel) {
  Rig rig;
  Window window(rig);
  ASSERT_TRUE(window.created());
  HWND hwnd = window.hwnd();
  RECT start;
  ::GetWindowRect(hwnd, &start);
  // Screen points of the press and the moves, relative to the window's top-left corner at the start.
  const POINT press{start.left + 60, start.top + 110};
  struct Move {
    int dx, dy;
  };
  const Move moves[] = {{20, -10}, {-35, 25}, {120, 80}};
  auto send = [&](UINT message, POINT screen) {
    POINT client = screen;
    ::ScreenToClient(hwnd, &client);
    ::SendMessageW(hwnd, message, message == WM_LBUTTONUP ? 0 : MK_LBUTTON, MAKELPARAM(client.x, client.y));
  };
  send(WM_LBUTTONDOWN, press);
  EXPECT_TRUE(window.dialog().dragging());
  for (const Move& m : moves) {
    send(WM_MOUSEMOVE, POINT{press.x + m.dx, press.y + m.dy});
    RECT now;
    ::GetWindowRect(hwnd, &now);
    EXPECT_EQ(now.left, start.left + m.dx);
    EXPECT_EQ(now.top, start.top + m.dy);
    EXPECT_EQ(now.right - now.left, start.right - start.left) << "the size stays";
  }
  send(WM_LBUTTONUP, POINT{press.x + 120, press.y + 80});
  EXPECT_FALSE(window.dialog().dragging());
  // Moves without the button down no longer move it.
  send(WM_MOUSEMOVE, POINT{press.x, press.y});
  RECT after;
  ::GetWindowRect(hwnd, &after);
  EXPECT_EQ(after.left, start.left + 120);
  EXPECT_EQ(after.top, start.top + 80);
}

// --- a whole upgrade ---------------------------------------------------------------------------------

TEST_F(WindowTest, UpgradeNowRunsToTheFinishedTextWithTheImagesWritten) {
  Rig rig;
  {
    Window window(rig);
    ASSERT_TRUE(window.created());
    ASSERT_TRUE(window.awaitOffer());
    window.click(ControlId::upgradeButton);
    EXPECT_EQ(window.status(), screentext::kUpgrading);
    EXPECT_TRUE(window.visible(ControlId::upgradeProgress));
    EXPECT_FALSE(window.visible(ControlId::upgradeButton));

    // Until the finished text neither Upgrade Now nor the ready text shows, also while the
    // targets restart; the bar only moves forward.
    bool offeredMeanwhile = false;
    int lowest = 0;
    bool wentBack = false;
    const bool finished = window.pumpUntil([&] { return window.status() == screentext::kFinished; }, 60000,
                                           [&] {
                                             offeredMeanwhile = offeredMeanwhile ||
                                                                window.visible(ControlId::upgradeButton) ||
                                                                window.status() == screentext::kReady;
                                             const int position = window.barPosition();
                                             wentBack = wentBack || position < lowest;
                                             lowest = position;
                                           });
    ASSERT_TRUE(finished) << "status: " << window.status();
    EXPECT_FALSE(offeredMeanwhile);
    EXPECT_FALSE(wentBack);
    EXPECT_TRUE(window.visible(ControlId::upgradeProgress));
    EXPECT_EQ(window.barPosition(), 100);
    EXPECT_TRUE(window.pumpUntil(
        [&] {
          return window.text(ControlId::currentDeviceText) == "Current Device FW Version: 1.2.4.7" &&
                 window.text(ControlId::currentDongleText) == "Current Dongle FW Version: 1.0.1.3";
        },
        15000));
    EXPECT_EQ(window.status(), screentext::kFinished);
    EXPECT_FALSE(window.visible(ControlId::upgradeButton));
  }
  EXPECT_EQ(rig.emulator.receivedImage(0, kTargetDevice), rig.deviceBody);
  EXPECT_EQ(rig.emulator.receivedImage(0, kTargetDongle), rig.dongleBody);
}

// --- failures: the status line says what, its tooltip why ---------------------------------------------

struct FailureCase {
  const char* name;
  emu::Faults faults;
  const char* status;
  std::vector<const char*> tipHas;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WindowFailureTest : public WindowTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WindowFailureTest, StatusLineAndToolTipUntilARePlug) {
  const FailureCase& c = GetParam();
  Rig rig(c.faults);
  Window window(rig);
  ASSERT_TRUE(window.created());
  ASSERT_TRUE(window.awaitOffer());
  window.click(ControlId::upgradeButton);
  ASSERT_TRUE(window.pumpUntil([&] { return window.status() == c.status; }, 30000)) << "status: " << window.status();
  const std::string tip = window.toolTip(ControlId::statusText);
  for (const char* part : c.tipHas) EXPECT_NE(tip.find(part), std::string::npos) << "tooltip: " << tip;
  EXPECT_TRUE(window.visible(ControlId::upgradeProgress));
  EXPECT_FALSE(window.visible(ControlId::upgradeButton));
  // Nothing is offered again until the receiver was re-plugged.
  window.pump(500);
  EXPECT_FALSE(window.visible(ControlId::upgradeButton));
  EXPECT_EQ(window.status(), c.status);

  (void)rig.emulator.unplug(0);
  ASSERT_TRUE(rig.emulator.plug(0));
  ASSERT_TRUE(window.awaitOffer());
  EXPECT_EQ(window.status(), screentext::kReady);
  EXPECT_EQ(window.toolTip(ControlId::statusText), "");
  EXPECT_FALSE(window.visible(ControlId::upgradeProgress));
}

emu::Faults refusedBlock() {
  emu::Faults f;
  f.refuseCommits = {{kTargetDevice, 1}};
  return f;
}
emu::Faults pulledOut() {
  emu::Faults f;
  f.unplugAfterCommit = emu::BlockRef{kTargetDevice, 1};
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, WindowFailureTest,
    ::testing::Values(FailureCase{"refused",
                                  refusedBlock(),
                                  screentext::kFailedRefused,
                                  {"refused a firmware block", "Re-plug the receiver"}},
                      FailureCase{
                          "removed", pulledOut(), screentext::kFailedGone, {"went away", "Re-plug the receiver"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- what the screen says when it cannot start --------------------------------------------------------

struct StartCase {
  const char* name;
  OpenFailure refusal;
  bool withFirmware;
  const char* status;
  std::vector<const char*> tipHas;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class WindowStartTest : public WindowTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(WindowStartTest, TheScreensTextAndItsExplanation) {
  const StartCase& c = GetParam();
  emu::Faults faults;
  faults.refuseOpen = c.refusal;
  Rig rig(faults, c.withFirmware);
  Window window(rig);
  ASSERT_TRUE(window.created());
  ASSERT_TRUE(window.pumpUntil([&] { return window.status() == c.status; }, 15000)) << "status: " << window.status();
  const std::string tip = window.toolTip(ControlId::statusText);
  for (const char* part : c.tipHas) EXPECT_NE(tip.find(part), std::string::npos) << "tooltip: " << tip;
  window.pump(500);
  EXPECT_FALSE(window.visible(ControlId::upgradeButton));
  if (!c.withFirmware) {
    EXPECT_EQ(window.text(ControlId::newDeviceText), "New Device FW Version: ");
    EXPECT_EQ(window.text(ControlId::newDongleText), "New Dongle FW Version: ");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, WindowStartTest,
    ::testing::Values(StartCase{"accessDenied",
                                OpenFailure::accessDenied,
                                true,
                                screentext::kNoPermission,
                                {"access denied", "Close other programs"}},
                      StartCase{"busy", OpenFailure::busy, true, screentext::kReceiverBusy, {"as soon as it is free"}},
                      StartCase{"noFirmware", OpenFailure::none, false, screentext::kNoFirmwareFile, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the close guard ------------------------------------------------------------------------------

TEST_F(WindowTest, CloseAsksWhileFirmwareIsWrittenAndOnlyYesCloses) {
  emu::Faults faults;
  faults.latencyMs = 20;  // a transfer slow enough to try closing in the middle of it
  Rig rig(faults);
  Window window(rig);
  ASSERT_TRUE(window.created());
  ASSERT_TRUE(window.awaitOffer());
  window.click(ControlId::upgradeButton);
  ASSERT_TRUE(window.dialog().upgradeScreen().upgradeUnderWay());

  struct Row {
    const char* how;  // the close button, or WM_CLOSE as Alt+F4 and the system menu send it
    BoxAnswerer::Answer answer;
    bool closes;
  };
  const std::array<Row, 5> rows{{{"button", BoxAnswerer::Answer::escape, false},
                                 {"WM_CLOSE", BoxAnswerer::Answer::no, false},
                                 {"button", BoxAnswerer::Answer::no, false},
                                 {"WM_CLOSE", BoxAnswerer::Answer::escape, false},
                                 {"button", BoxAnswerer::Answer::yes, true}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.how) + " answered " + std::to_string(static_cast<int>(row.answer)));
    ASSERT_TRUE(window.dialog().upgradeScreen().upgradeUnderWay()) << "the transfer ended too early";
    BoxAnswerer answerer(window.hwnd(), row.answer);
    if (std::string(row.how) == "button") {
      window.click(ControlId::closeButton);
    } else {
      ::SendMessageW(window.hwnd(), WM_CLOSE, 0, 0);
    }
    answerer.join();
    ASSERT_TRUE(answerer.seen);
    EXPECT_EQ(answerer.text, screentext::kCloseQuestion);
    EXPECT_EQ(answerer.title, "Orbitrack QX510 FW Upgrade Tool");
    EXPECT_TRUE(answerer.noIsDefault);
    EXPECT_EQ(window.dialog().ended(), row.closes);
    EXPECT_EQ(::IsWindowVisible(window.hwnd()) != FALSE, !row.closes);
    if (!row.closes) {
      EXPECT_EQ(window.status(), screentext::kUpgrading);
    }
  }
}

TEST_F(WindowTest, CloseAsksNothingWhenNoUpgradeIsUnderWay) {
  Rig rig;
  Window window(rig);
  ASSERT_TRUE(window.created());
  ASSERT_TRUE(window.awaitOffer());
  std::atomic<bool> boxSeen{false};
  std::atomic<bool> stop{false};
  // Watches for a box while the close runs; the close must not wait for an answer either.
  std::thread watcher([&] {
    while (!stop) {
      if (ownedDialog(window.hwnd()) != nullptr) boxSeen = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  window.click(ControlId::closeButton);
  window.pump(300);
  stop = true;
  watcher.join();
  EXPECT_FALSE(boxSeen);
  EXPECT_TRUE(window.dialog().ended());
  EXPECT_FALSE(::IsWindowVisible(window.hwnd()));
}

// --- the keys ---------------------------------------------------------------------------------------

struct KeyCase {
  const char* name;
  ControlId focus;  // the control given the focus first
  int key;
  bool ctrl;
  bool alt;
  bool shift;
  bool starts;     // the offered upgrade starts
  bool minimises;  // the window is minimised (the minimise button's command)
  bool ends;       // the window closes (the close button's command)
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class WindowKeyTest : public WindowTest, public ::testing::WithParamInterface<KeyCase> {};

// Holds Ctrl, Alt and Shift as a row says in the thread's key state, for as long as it lives.
class HeldModifiers {
 public:
  HeldModifiers(bool ctrl, bool alt, bool shift) { set(ctrl, alt, shift); }
  ~HeldModifiers() { set(false, false, false); }

 private:
  static void set(bool ctrl, bool alt, bool shift) {
    BYTE keys[256] = {};
    (void)::GetKeyboardState(keys);
    keys[VK_CONTROL] = ctrl ? 0x80 : 0;
    keys[VK_MENU] = alt ? 0x80 : 0;
    keys[VK_SHIFT] = shift ? 0x80 : 0;
    (void)::SetKeyboardState(keys);
  }
};

// A key pressed and let go on `target` as the keyboard sends it: WM_SYSKEYDOWN while Alt is held
// without Ctrl (bit 29 of the key data: Alt down), else WM_KEYDOWN.
void pressKey(Window& window, HWND target, int key, bool ctrl, bool alt) {
  const bool system = alt && !ctrl;
  const LPARAM context = system ? (1L << 29) : 0;
  ::PostMessageW(target, system ? WM_SYSKEYDOWN : WM_KEYDOWN, key, 1 | context);
  window.pump(50);
  ::PostMessageW(target, system ? WM_SYSKEYUP : WM_KEYUP, key, static_cast<LPARAM>(0xC0000001) | context);
  window.pump(200);
}

// The key rule: Enter and Space start the offered upgrade, except on a focused minimise or
// close button, which they press instead (a key meant for closing never starts a transfer).
TEST_P(WindowKeyTest, EnterSpaceAndEscapeByTheFocusedControl) {
  const KeyCase& c = GetParam();
  Rig rig;
  Window window(rig);
  ASSERT_TRUE(window.created());
  ASSERT_TRUE(window.awaitOffer());
  HWND target = window.item(c.focus);
  ::SetFocus(target);
  ASSERT_EQ(::GetFocus(), target);
  {
    HeldModifiers held(c.ctrl, c.alt, c.shift);
    pressKey(window, target, c.key, c.ctrl, c.alt);
  }
  EXPECT_EQ(window.status() == screentext::kUpgrading, c.starts) << "status: " << window.status();
  EXPECT_EQ(window.visible(ControlId::upgradeButton), !c.starts && !c.ends);
  EXPECT_EQ(::IsIconic(window.hwnd()) != FALSE, c.minimises);
  EXPECT_EQ(window.dialog().ended(), c.ends);
  EXPECT_FALSE(rig.emulator.transfer(0, kTargetDevice).started && !c.starts);
}

constexpr auto kUp = ControlId::upgradeButton;
constexpr auto kMin = ControlId::minimiseButton;
constexpr auto kClose = ControlId::closeButton;

INSTANTIATE_TEST_SUITE_P(Keys, WindowKeyTest,
                         ::testing::Values(
                             // name, focus, key, ctrl, alt, shift, starts, minimises, ends
                             KeyCase{"EnterOnUpgrade", kUp, VK_RETURN, false, false, false, true, false, false},
                             KeyCase{"SpaceOnUpgrade", kUp, VK_SPACE, false, false, false, true, false, false},
                             KeyCase{"ShiftSpaceOnUpgrade", kUp, VK_SPACE, false, false, true, true, false, false},
                             KeyCase{"CtrlSpaceOnUpgrade", kUp, VK_SPACE, true, false, false, true, false, false},
                             KeyCase{"EscapeOnUpgrade", kUp, VK_ESCAPE, false, false, false, false, false, false},
                             KeyCase{"EnterOnMinimise", kMin, VK_RETURN, false, false, false, false, true, false},
                             KeyCase{"SpaceOnMinimise", kMin, VK_SPACE, false, false, false, false, true, false},
                             KeyCase{"ShiftSpaceOnMinimise", kMin, VK_SPACE, false, false, true, false, true, false},
                             KeyCase{"CtrlAltSpaceOnMinimise", kMin, VK_SPACE, true, true, false, false, true, false},
                             KeyCase{"EscapeOnMinimise", kMin, VK_ESCAPE, false, false, false, false, false, false},
                             KeyCase{"SpaceOnClose", kClose, VK_SPACE, false, false, false, false, false, true},
                             KeyCase{"EnterOnClose", kClose, VK_RETURN, false, false, false, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Alt+Space is the system's key (WM_SYSKEYDOWN), not the rule's: it opens the system menu, whose
// last entry is About, and the offered upgrade does not start.
TEST_F(WindowTest, AltSpaceOpensTheSystemMenuWithAbout) {
  Rig rig;
  Window window(rig);
  ASSERT_TRUE(window.created());
  ASSERT_TRUE(window.awaitOffer());
  HWND upgrade = window.item(ControlId::upgradeButton);
  ASSERT_EQ(::GetFocus(), upgrade);
  const DWORD thread = ::GetCurrentThreadId();
  std::atomic<bool> menuSeen{false};
  std::atomic<UINT> lastEntry{0};
  // The menu runs its own loop on this thread; a second thread reads it and picks its last entry.
  std::thread picker([&] {
    HWND menu = nullptr;
    for (int i = 0; i < 500 && menu == nullptr; ++i) {
      menu = shownMenu(thread);
      if (menu == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (menu == nullptr) return;
    menuSeen = true;
    auto* items = reinterpret_cast<HMENU>(::SendMessageW(menu, MN_GETHMENU, 0, 0));
    if (items != nullptr) lastEntry = ::GetMenuItemID(items, ::GetMenuItemCount(items) - 1);
    ::PostMessageW(menu, WM_KEYDOWN, VK_UP, 1);  // from the first entry round to the last
    ::PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 1);
  });
  BoxAnswerer about(window.hwnd(), BoxAnswerer::Answer::escape);
  {
    HeldModifiers held(false, true, false);
    pressKey(window, upgrade, VK_SPACE, false, true);
  }
  window.pump(300);
  picker.join();
  about.join();
  EXPECT_TRUE(menuSeen);
  EXPECT_EQ(lastEntry.load(), static_cast<UINT>(win32res::kAboutCommand));
  EXPECT_TRUE(about.seen) << "About was not opened from the menu";
  EXPECT_EQ(about.title, "关于 Orbitrack FW Tool");
  EXPECT_EQ(window.status(), screentext::kReady);
  EXPECT_TRUE(window.visible(ControlId::upgradeButton));
  EXPECT_FALSE(rig.emulator.transfer(0, kTargetDevice).started);
}

// The focus is hidden while only the mouse was used; the first key shows it on every button (and
// clears the system's UI state, which Wine does not keep).
TEST_F(WindowTest, FocusIsShownFromTheFirstKeyOn) {
  Rig rig;
  Window window(rig);
  ASSERT_TRUE(window.created());
  ASSERT_TRUE(window.awaitOffer());
  CTolvaneOrbitrackProFWUpgradeToolDlg& dialog = window.dialog();
  auto shown = [&] {
    return dialog.focusShown() && dialog.upgradeButton().focusShown() && dialog.minimiseButton().focusShown() &&
           dialog.closeButton().focusShown();
  };
  EXPECT_FALSE(dialog.focusShown());
  EXPECT_FALSE(dialog.closeButton().focusShown());
  // A press and release of the mouse on the window's body leaves it hidden.
  ::SendMessageW(window.hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(60, 110));
  ::SendMessageW(window.hwnd(), WM_LBUTTONUP, 0, MAKELPARAM(60, 110));
  window.pump(50);
  EXPECT_FALSE(dialog.focusShown());
  ASSERT_EQ(::GetFocus(), window.item(ControlId::upgradeButton));
  pressKey(window, window.item(ControlId::upgradeButton), VK_TAB, false, false);
  EXPECT_TRUE(shown());
  EXPECT_EQ(::GetFocus(), window.item(ControlId::minimiseButton)) << "Tab moves on from Upgrade Now";
  EXPECT_EQ(window.status(), screentext::kReady);
}

bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Screen readers: names for the buttons, the bar and the logo, the logo's role and the status line
// as a live region, by Dynamic Annotation. On Windows every annotation is accepted (S_OK). Wine 8
// creates the annotation service but implements none of its calls (E_NOTIMPL), and has no
// accessible objects for owner-drawn buttons to read names back from: there, what holds is that
// every call was made, on the right controls, and refused for no other reason.
TEST_F(WindowTest, EveryControlIsAnnotatedForScreenReaders) {
  Rig rig;
  Window window(rig);
  ASSERT_TRUE(window.created());
  const auto& annotations = window.dialog().annotations();
  const HRESULT accepted = S_OK;
  std::set<std::pair<int, std::string>> made;
  for (const auto& a : annotations) {
    made.insert({static_cast<int>(a.control), a.what});
    const bool ok = a.result == accepted || (underWine() && a.result == E_NOTIMPL);
    EXPECT_TRUE(ok) << a.what << " of control " << static_cast<int>(a.control) << ": 0x" << std::hex
                    << static_cast<unsigned long>(a.result);
  }
  for (ControlId id : {ControlId::minimiseButton, ControlId::closeButton, ControlId::upgradeButton,
                       ControlId::upgradeProgress, ControlId::logoArea}) {
    EXPECT_EQ(made.count({static_cast<int>(id), "name"}), 1u) << static_cast<int>(id);
  }
  EXPECT_EQ(made.count({static_cast<int>(ControlId::logoArea), "role"}), 1u);
  EXPECT_EQ(made.count({static_cast<int>(ControlId::statusText), "live region"}), 1u);
  // The visible captions stay.
  EXPECT_EQ(window.text(ControlId::minimiseButton), "一");
  EXPECT_EQ(window.text(ControlId::closeButton), "X");
}

}  // namespace
}  // namespace orbitrack::win32test
