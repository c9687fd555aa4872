// The Win32 window drawn into a bitmap in its main situations (each control printed into a DC of
// its own and placed where it sits), with probes of the pixels that matter, and saved as PNG files
// in screenshots/ of the test's folder. Run at the prefix's dots per inch (96, and 144 in the
// second prefix): sizes follow the template's dialog units and the fonts LOGPIXELSY.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "png_writer.h"
#include "window_rig.h"

namespace orbitrack::win32test {
namespace {

constexpr COLORREF kGrey = RGB(113, 112, 115);
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kBrand = RGB(0, 111, 160);

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, rows top down

  [[nodiscard]] COLORREF at(int x, int y) const {
    const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
  }
  [[nodiscard]] bool save(const std::string& path) const {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(pixels.size() * 3);
    for (std::uint32_t p : pixels) {
      rgb.push_back(static_cast<std::uint8_t>(p >> 16));
      rgb.push_back(static_cast<std::uint8_t>(p >> 8));
      rgb.push_back(static_cast<std::uint8_t>(p));
    }
    return writePng(path, width, height, rgb);
  }
};

std::string colour(COLORREF c) {
  return "RGB(" + std::to_string(GetRValue(c)) + "," + std::to_string(GetGValue(c)) + "," +
         std::to_string(GetBValue(c)) + ")";
}

HBITMAP topDownBitmap(int width, int height, void** bits) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, bits, nullptr, 0);
}

// A control's place in the dialog's client area.
RECT placeOf(HWND dialog, HWND control) {
  RECT r;
  ::GetWindowRect(control, &r);
  ::MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// The dialog's background, then every visible control from the bottom of the z-order up, each
// printed into its own DC (Wine's controls print nothing into a DC whose origin was moved) that
// starts with what lies below it, so what a control leaves unpainted (the group box's inside)
// shows through as on the screen.
Picture render(HWND dialog) {
  RECT client;
  ::GetClientRect(dialog, &client);
  Picture picture;
  picture.width = client.right;
  picture.height = client.bottom;
  void* bits = nullptr;
  HBITMAP bitmap = topDownBitmap(picture.width, picture.height, &bits);
  HDC dc = ::CreateCompatibleDC(nullptr);
  HGDIOBJ old = ::SelectObject(dc, bitmap);
  ::SendMessageW(dialog, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  for (HWND c = ::GetWindow(::GetWindow(dialog, GW_CHILD), GW_HWNDLAST); c != nullptr;
       c = ::GetWindow(c, GW_HWNDPREV)) {
    if (!::IsWindowVisible(c)) continue;
    const RECT r = placeOf(dialog, c);
    const int w = r.right - r.left;
    const int h = r.bottom - r.top;
    void* childBits = nullptr;
    HBITMAP childBitmap = topDownBitmap(w, h, &childBits);
    HDC childDc = ::CreateCompatibleDC(nullptr);
    HGDIOBJ oldChild = ::SelectObject(childDc, childBitmap);
    ::BitBlt(childDc, 0, 0, w, h, dc, r.left, r.top, SRCCOPY);
    ::SendMessageW(c, WM_PRINT, reinterpret_cast<WPARAM>(childDc), PRF_NONCLIENT | PRF_CLIENT | PRF_ERASEBKGND);
    ::BitBlt(dc, r.left, r.top, w, h, childDc, 0, 0, SRCCOPY);
    ::SelectObject(childDc, oldChild);
    ::DeleteDC(childDc);
    ::DeleteObject(childBitmap);
  }
  ::GdiFlush();
  const auto* p = static_cast<const std::uint32_t*>(bits);
  picture.pixels.assign(p, p + static_cast<std::size_t>(picture.width) * picture.height);
  for (auto& px : picture.pixels) px &= 0xFFFFFF;
  ::SelectObject(dc, old);
  ::DeleteDC(dc);
  ::DeleteObject(bitmap);
  return picture;
}

RECT dialogUnits(HWND dialog, int x, int y, int w, int h) {
  RECT r{x, y, x + w, y + h};
  ::MapDialogRect(dialog, &r);
  return r;
}

int screenDpi() {
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  return dpi;
}

std::string shotPath(const std::string& situation) {
  std::filesystem::create_directories("screenshots");
  return "screenshots/window-" + situation + "-" + std::to_string(screenDpi()) + "dpi.png";
}

class DrawingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerCommonControls(); }
};

TEST_F(DrawingTest, SizesFollowTheDialogUnitsAndTheScreensDotsPerInch) {
  const int dpi = screenDpi();
  if (const char* expected = std::getenv("ORBITRACK_EXPECT_DPI")) {
    ASSERT_EQ(dpi, std::atoi(expected)) << "the prefix's LogPixels did not take";
  }
  Rig rig;
  Window window(rig);
  ASSERT_TRUE(window.created());
  HWND dialog = window.hwnd();
  RECT client;
  ::GetClientRect(dialog, &client);
  const RECT whole = dialogUnits(dialog, 0, 0, 319, 206);
  EXPECT_EQ(client.right, whole.right);
  EXPECT_EQ(client.bottom, whole.bottom);
  const RECT button = dialogUnits(dialog, 208, 167, 101, 22);
  const RECT placed = placeOf(dialog, window.item(ControlId::upgradeButton));
  EXPECT_EQ(placed.left, button.left);
  EXPECT_EQ(placed.top, button.top);
  EXPECT_EQ(placed.right, button.right);
  EXPECT_EQ(placed.bottom, button.bottom);

  struct FontRow {
    const char* name;
    HFONT font;
    int height;
  };
  const FontRow fonts[] = {
      {"title", window.dialog().titleFont(), -::MulDiv(dpi, 160, 720)},
      {"label", window.dialog().labelFont(), -::MulDiv(dpi, 110, 720)},
      {"upgrade caption", window.dialog().upgradeButton().captionFont(), -::MulDiv(10, dpi, 72)},
  };
  for (const FontRow& row : fonts) {
    LOGFONTW description{};
    ASSERT_NE(::GetObjectW(row.font, sizeof description, &description), 0) << row.name;
    EXPECT_EQ(description.lfHeight, row.height) << row.name;
  }
  // The logo is stretched into its area once: a bitmap of the area's size, kept across paints.
  HBITMAP logo = window.dialog().scaledLogo();
  ASSERT_NE(logo, nullptr);
  BITMAP size{};
  ::GetObjectW(logo, sizeof size, &size);
  RECT area;
  ::GetClientRect(window.item(ControlId::logoArea), &area);
  EXPECT_EQ(size.bmWidth, area.right);
  EXPECT_EQ(size.bmHeight, area.bottom);
  ::InvalidateRect(dialog, nullptr, TRUE);
  window.pump(100);
  EXPECT_EQ(window.dialog().scaledLogo(), logo);
}

TEST_F(DrawingTest, OfferedWindowWhiteGreyLogoAndRoundedButtons) {
  Rig rig;
  Window window(rig);
  ASSERT_TRUE(window.created());
  ASSERT_TRUE(window.awaitOffer());
  HWND dialog = window.hwnd();
  const Picture shot = render(dialog);
  EXPECT_TRUE(shot.save(shotPath("offered")));

  // White where nothing is drawn: the corners of the window, and the panel right of the lines.
  const RECT empty = dialogUnits(dialog, 290, 75, 4, 4);
  for (POINT p : {POINT{2, 2}, POINT{shot.width - 3, shot.height - 3}, POINT{empty.left, empty.top}}) {
    EXPECT_EQ(shot.at(p.x, p.y), kWhite) << p.x << "," << p.y << " is " << colour(shot.at(p.x, p.y));
  }
  // Every text line: the grey where a glyph covers a pixel whole, blends of the grey and white
  // at the glyphs' smoothed edges, and nothing else (no black, no grey background).
  auto betweenGreyAndWhite = [](COLORREF c) {
    return GetRValue(c) >= GetRValue(kGrey) && GetGValue(c) >= GetGValue(kGrey) && GetBValue(c) >= GetBValue(kGrey);
  };
  for (ControlId id :
       {ControlId::titleText, ControlId::currentDeviceText, ControlId::newDongleText, ControlId::statusText}) {
    const RECT r = placeOf(dialog, window.item(id));
    std::set<COLORREF> colours;
    int grey = 0;
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) {
        colours.insert(shot.at(x, y));
        grey += shot.at(x, y) == kGrey ? 1 : 0;
      }
    }
    EXPECT_GT(grey, 40) << "control " << static_cast<int>(id);
    EXPECT_EQ(shot.at(r.left, r.top), kWhite) << "control " << static_cast<int>(id);
    for (COLORREF c : colours) {
      EXPECT_TRUE(betweenGreyAndWhite(c)) << "control " << static_cast<int>(id) << " has " << colour(c);
    }
  }
  // The logo: the brand's exact colour (stretched by dropping rows and columns, never blending).
  const RECT logo = placeOf(dialog, window.item(ControlId::logoArea));
  int brand = 0;
  for (int y = logo.top; y < logo.bottom; ++y) {
    for (int x = logo.left; x < logo.right; ++x) brand += shot.at(x, y) == kBrand ? 1 : 0;
  }
  EXPECT_GT(brand, 100);

  // The buttons: normal, then hovered. Outside the rounded corner the window's white shows.
  struct ButtonRow {
    const char* name;
    ControlId id;
    bool hover;
    COLORREF edge;  // the outline at the middle of the left side
    COLORREF fill;  // inside, left of the caption
  };
  const ButtonRow rows[] = {
      {"upgrade", ControlId::upgradeButton, false, RGB(180, 180, 180), kWhite},
      {"upgrade hovered", ControlId::upgradeButton, true, RGB(100, 150, 220), RGB(220, 240, 255)},
      {"close", ControlId::closeButton, false, kWhite, kWhite},
      {"close hovered", ControlId::closeButton, true, kWhite, RGB(220, 240, 255)},
  };
  for (const ButtonRow& row : rows) {
    SCOPED_TRACE(row.name);
    HWND b = window.item(row.id);
    if (row.hover) {
      ::SendMessageW(b, WM_MOUSEMOVE, 0, MAKELPARAM(3, 3));
      window.pump(50);
    }
    const Picture state = render(dialog);
    if (row.hover) {
      EXPECT_TRUE(state.save(shotPath(row.id == ControlId::closeButton ? "close-hover" : "upgrade-hover")));
    }
    const RECT r = placeOf(dialog, b);
    const int middle = (r.top + r.bottom) / 2;
    EXPECT_EQ(state.at(r.left, r.top), kWhite) << colour(state.at(r.left, r.top));
    EXPECT_EQ(state.at(r.right - 1, r.bottom - 1), kWhite) << colour(state.at(r.right - 1, r.bottom - 1));
    EXPECT_EQ(state.at(r.left, middle), row.edge) << colour(state.at(r.left, middle));
    EXPECT_EQ(state.at(r.left + 3, middle), row.fill) << colour(state.at(r.left + 3, middle));
    if (row.hover) ::SendMessageW(b, WM_MOUSELEAVE, 0, 0);
  }
}

// How far the bar is filled matches its position: the failed transfer leaves it where it stopped,
// the finished one full.
TEST_F(DrawingTest, TheBarIsFilledAsFarAsItsPosition) {
  emu::Faults faults;
  faults.refuseCommits = {{kTargetDevice, 2}};
  Rig rig(faults);
  Window window(rig);
  ASSERT_TRUE(window.created());
  ASSERT_TRUE(window.awaitOffer());
  window.click(ControlId::upgradeButton);
  ASSERT_TRUE(window.pumpUntil([&] { return window.status() == screentext::kFailedRefused; }, 30000))
      << window.status();
  HWND dialog = window.hwnd();
  struct Row {
    const char* name;
    int position;  // -1: where the failure left it
  };
  for (const Row& row : {Row{"failed", -1}, Row{"full", 100}, Row{"quarter", 25}}) {
    SCOPED_TRACE(row.name);
    if (row.position >= 0) ::SendMessageW(window.item(ControlId::upgradeProgress), PBM_SETPOS, row.position, 0);
    window.pump(50);
    const int position = window.barPosition();
    if (row.position < 0) {
      EXPECT_GT(position, 0);
      EXPECT_LT(position, 100);
    }
    const Picture shot = render(dialog);
    EXPECT_TRUE(shot.save(shotPath(std::string("bar-") + row.name)));
    // Inside the 1-pixel border, along the middle row: the filled part differs from the empty
    // background at the right end (or, when full, from the window's white).
    const RECT r = placeOf(dialog, window.item(ControlId::upgradeProgress));
    const int y = (r.top + r.bottom) / 2;
    const int left = r.left + 1;
    const int right = r.right - 1;
    const COLORREF empty = position == 100 ? kWhite : shot.at(right - 2, y);
    int filled = 0;
    for (int x = left; x < right; ++x) filled += shot.at(x, y) != empty ? 1 : 0;
    const double share = static_cast<double>(filled) / (right - left);
    EXPECT_NEAR(share, position / 100.0, 0.04) << "position " << position << ", " << filled << " of " << right - left;
  }
}

// The keyboard focus: nothing on a button before a key was pressed, then a dotted rectangle three
// pixels inside the focused button, and only there.
TEST_F(DrawingTest, TheFocusRectangleOnceAKeyWasPressed) {
  Rig rig;
  Window window(rig);
  ASSERT_TRUE(window.created());
  ASSERT_TRUE(window.awaitOffer());
  HWND dialog = window.hwnd();
  HWND close = window.item(ControlId::closeButton);
  ::SetFocus(close);
  window.pump(50);
  // Dark pixels on the line three pixels inside a button's edge.
  auto marks = [&](const Picture& shot, ControlId id) {
    const RECT r = placeOf(dialog, window.item(id));
    int dark = 0;
    for (int x = r.left + 4; x < r.right - 4; ++x) {
      const COLORREF c = shot.at(x, r.top + 3);
      dark += GetRValue(c) < 60 && GetGValue(c) < 60 && GetBValue(c) < 60 ? 1 : 0;
    }
    return dark;
  };
  const Picture before = render(dialog);
  EXPECT_EQ(marks(before, ControlId::closeButton), 0) << "the focus shows before any key";

  ::PostMessageW(close, WM_KEYDOWN, VK_SHIFT, 1);  // any key
  window.pump(50);
  ::PostMessageW(close, WM_KEYUP, VK_SHIFT, static_cast<LPARAM>(0xC0000001));
  window.pump(100);
  const Picture after = render(dialog);
  EXPECT_TRUE(after.save(shotPath("keyboard-focus-close")));
  const RECT r = placeOf(dialog, close);
  EXPECT_GE(marks(after, ControlId::closeButton), (r.right - r.left - 8) / 3) << "no dotted line";
  EXPECT_EQ(marks(after, ControlId::minimiseButton), 0);
  EXPECT_EQ(marks(after, ControlId::upgradeButton), 0);

  ::SetFocus(window.item(ControlId::upgradeButton));
  window.pump(50);
  const Picture moved = render(dialog);
  EXPECT_TRUE(moved.save(shotPath("keyboard-focus-upgrade")));
  EXPECT_EQ(marks(moved, ControlId::closeButton), 0);
  EXPECT_GT(marks(moved, ControlId::upgradeButton), 10);
}

TEST_F(DrawingTest, FinishedWindow) {
  Rig rig;
  Window window(rig);
  ASSERT_TRUE(window.created());
  ASSERT_TRUE(window.awaitOffer());
  window.click(ControlId::upgradeButton);
  ASSERT_TRUE(window.pumpUntil([&] { return window.status() == screentext::kFinished; }, 60000)) << window.status();
  const Picture shot = render(window.hwnd());
  EXPECT_TRUE(shot.save(shotPath("finished")));
  // The status line is right-aligned: its grey ends near the right edge of its area.
  const RECT r = placeOf(window.hwnd(), window.item(ControlId::statusText));
  int rightmost = -1;
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      if (shot.at(x, y) == kGrey) rightmost = std::max(rightmost, x);
    }
  }
  EXPECT_GT(rightmost, r.right - 12);
}

}  // namespace
}  // namespace orbitrack::win32test
