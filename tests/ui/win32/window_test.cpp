// The Win32 window under Wine with no display (the null graphics driver), against the in-process
// emulated receiver: start-up, the offer, a whole upgrade, failures and why, the close guard and
// the key rule. What the window shows is read back through Win32 calls.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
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
  // The owner-drawn buttons keep their captions as window texts, which screen readers read.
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
    EXPECT_NE(answerer.text.find("without working firmware"), std::string::npos) << answerer.text;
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

// --- the key rule ----------------------------------------------------------------------------------

struct KeyCase {
  const char* name;
  int key;
  bool ctrl;
  bool alt;
  bool shift;
  bool starts;    // the offered upgrade starts
  bool passesOn;  // the key reaches the focused minimise button, which then minimises the window
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class WindowKeyTest : public WindowTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(WindowKeyTest, EnterSpaceAndEscapeAsTheScreenDecides) {
  const KeyCase& c = GetParam();
  Rig rig;
  Window window(rig);
  ASSERT_TRUE(window.created());
  ASSERT_TRUE(window.awaitOffer());
  HWND minimise = window.item(ControlId::minimiseButton);
  ::SetFocus(minimise);
  ASSERT_EQ(::GetFocus(), minimise);

  BYTE keys[256] = {};
  ASSERT_TRUE(::GetKeyboardState(keys));
  keys[VK_CONTROL] = c.ctrl ? 0x80 : 0;
  keys[VK_MENU] = c.alt ? 0x80 : 0;
  keys[VK_SHIFT] = c.shift ? 0x80 : 0;
  ASSERT_TRUE(::SetKeyboardState(keys));
  ::PostMessageW(minimise, WM_KEYDOWN, c.key, 1);
  window.pump(50);
  ::PostMessageW(minimise, WM_KEYUP, c.key, static_cast<LPARAM>(0xC0000001));
  window.pump(200);
  keys[VK_CONTROL] = keys[VK_MENU] = keys[VK_SHIFT] = 0;
  ASSERT_TRUE(::SetKeyboardState(keys));

  EXPECT_EQ(window.status() == screentext::kUpgrading, c.starts) << "status: " << window.status();
  EXPECT_EQ(window.visible(ControlId::upgradeButton), !c.starts);
  EXPECT_EQ(::IsIconic(window.hwnd()) != FALSE, c.passesOn);
  EXPECT_FALSE(window.dialog().ended()) << "a key closed the window";
}

INSTANTIATE_TEST_SUITE_P(Keys, WindowKeyTest,
                         ::testing::Values(KeyCase{"Enter", VK_RETURN, false, false, false, true, false},
                                           KeyCase{"Space", VK_SPACE, false, false, false, true, false},
                                           KeyCase{"ShiftSpace", VK_SPACE, false, false, true, true, true},
                                           KeyCase{"CtrlAltSpace", VK_SPACE, true, true, false, true, true},
                                           KeyCase{"CtrlSpace", VK_SPACE, true, false, false, true, false},
                                           KeyCase{"Escape", VK_ESCAPE, false, false, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orbitrack::win32test
