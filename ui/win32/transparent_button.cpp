/*
 * Draws a push button from its own colours, brushes and font, and tracks the mouse to choose
 * between them. attach() subclasses the control, whose messages then pass through subclassProc()
 * to handle(); that updates hovering_ and pressed_ and invalidates the control. The repaint comes
 * back as the parent's WM_DRAWITEM, which the parent has to hand to drawItem(), where the state is
 * turned into pixels. Two separate fonts are owned: captionFont_ for painting here and
 * controlFont_, a copy that the control itself holds.
 */
#include "ui/win32/transparent_button.h"

#include <commctrl.h>

#include <cwchar>
#include <string>

namespace orbitrack {

namespace {

constexpr UINT_PTR kSubclassId = 0x4F54;  // one subclass of ours per button
constexpr int kCornerEllipse = 5;
constexpr int kFocusInset = 3;  // the focus rectangle this far inside the button's edge
constexpr UINT kCaptionFormat = DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;  // 0x825

// Makes an independent font with the same description, so that each handle can be deleted without
// touching the other. The caller owns the result, which is null when there is no font or its
// description cannot be read.
HFONT copyOf(HFONT font) {
  LOGFONTW description{};
  if (font == nullptr || ::GetObjectW(font, sizeof description, &description) == 0) return nullptr;
  return ::CreateFontIndirectW(&description);
}

int screenDpiY() {
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  return dpi;
}

}  // namespace

LOGFONTW CTransparentButton::messageFontDescription(bool* fromSystem) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  const bool ok = ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, metrics.cbSize, &metrics, 0) != FALSE;
  if (fromSystem != nullptr) *fromSystem = ok;
  if (ok) return metrics.lfMessageFont;
  // 9 points, as CreatePointFont converts tenths of a point for the screen.
  LOGFONTW fallback{};
  // At 96 dots per inch this is 90 * 96 / 720 = 12, stored as -12: a negative height asks for the
  // character height, without the internal leading.
  fallback.lfHeight = -::MulDiv(90, screenDpiY(), 720);
  fallback.lfWeight = FW_NORMAL;
  fallback.lfCharSet = DEFAULT_CHARSET;
  std::wcsncpy(fallback.lfFaceName, L"Microsoft Sans Serif", LF_FACESIZE - 1);
  return fallback;
}

// The brushes read the colour members, which works because the class declares the colours before
// the brushes and members are initialised in that order.
CTransparentButton::CTransparentButton()
    : normalBrush_(::CreateSolidBrush(normalColor_)),
      hoverBrush_(::CreateSolidBrush(hoverColor_)),
      pressedBrush_(::CreateSolidBrush(pressedColor_)) {
  const LOGFONTW description = messageFontDescription();
  captionFont_ = ::CreateFontIndirectW(&description);
}

CTransparentButton::~CTransparentButton() {
  // The subclass holds a raw pointer to this object and the control holds controlFont_, so both
  // ties are cut before anything is deleted. hwnd_ is already null if the window was destroyed
  // first.
  if (hwnd_ != nullptr && ::IsWindow(hwnd_)) {
    ::RemoveWindowSubclass(hwnd_, subclassProc, kSubclassId);
    ::SendMessageW(hwnd_, WM_SETFONT, 0, FALSE);
  }
  for (HGDIOBJ object :
       {static_cast<HGDIOBJ>(normalBrush_), static_cast<HGDIOBJ>(hoverBrush_), static_cast<HGDIOBJ>(pressedBrush_),
        static_cast<HGDIOBJ>(captionFont_), static_cast<HGDIOBJ>(controlFont_)}) {
    if (object != nullptr) ::DeleteObject(object);
  }
}

bool CTransparentButton::attach(HWND control) {
  if (control == nullptr ||
      !::SetWindowSubclass(control, subclassProc, kSubclassId, reinterpret_cast<DWORD_PTR>(this))) {
    return false;
  }
  // Set before replaceFont() below, which without a window would just delete the font it is given.
  hwnd_ = control;
  // Owner-drawn: the parent's WM_DRAWITEM comes here. The other style bits (tab stop, visibility)
  // stay as the template gave them.
  const LONG_PTR style = ::GetWindowLongPtrW(control, GWL_STYLE);
  ::SetWindowLongPtrW(control, GWL_STYLE, (style & ~static_cast<LONG_PTR>(BS_TYPEMASK)) | BS_OWNERDRAW);
  // The old font is deleted only once the copy exists; if copying fails it stays in use.
  if (HFONT fresh = copyOf(captionFont_)) {
    ::DeleteObject(captionFont_);
    captionFont_ = fresh;
  }
  replaceFont(copyOf(captionFont_));
  return true;
}

// Takes ownership of `font`. The control is given the new font before the old one is deleted, so
// it never holds a dead handle; a null font puts it back on the system font.
void CTransparentButton::replaceFont(HFONT font) {
  if (hwnd_ == nullptr) {
    if (font != nullptr) ::DeleteObject(font);
    return;
  }
  ::SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  if (controlFont_ != nullptr) ::DeleteObject(controlFont_);
  controlFont_ = font;
  invalidate();
}

void CTransparentButton::invalidate() {
  // Only marks the area for a later WM_PAINT, so several setters in a row cost one repaint. Before
  // attach() it does nothing, which lets colours be set early.
  if (hwnd_ != nullptr) ::InvalidateRect(hwnd_, nullptr, TRUE);
}

void CTransparentButton::setTextColor(COLORREF color) {
  textColor_ = color;
  invalidate();
}

void CTransparentButton::setNormalColor(COLORREF color) {
  normalColor_ = color;
  // The fill is painted with the brush, not the colour value, so the two must change together.
  if (normalBrush_ != nullptr) ::DeleteObject(normalBrush_);
  normalBrush_ = ::CreateSolidBrush(color);
  invalidate();
}

void CTransparentButton::setBorderColor(COLORREF color) {
  borderColor_ = color;
  invalidate();
}

void CTransparentButton::setActiveBorderColor(COLORREF color) {
  activeBorderColor_ = color;
  invalidate();
}

void CTransparentButton::setFocusShown(bool shown) {
  focusShown_ = shown;
  invalidate();
}

void CTransparentButton::setCaptionFont() {
  if (captionFont_ != nullptr) ::DeleteObject(captionFont_);
  bool fromSystem = false;
  LOGFONTW description = messageFontDescription(&fromSystem);
  // Without system metrics the fallback's fields are dropped too, and only the face, height and
  // weight set below differ from zero.
  if (!fromSystem) description = LOGFONTW{};
  std::wcsncpy(description.lfFaceName, L"微软雅黑", LF_FACESIZE - 1);
  description.lfFaceName[LF_FACESIZE - 1] = L'\0';
  // 10 points at 96 dots per inch give 10 * 96 / 72 = 13.3, rounded to 13; at 144 they give 20.
  description.lfHeight = -::MulDiv(10, screenDpiY(), 72);
  description.lfWeight = FW_NORMAL;
  captionFont_ = ::CreateFontIndirectW(&description);
  // Before attach() only captionFont_ changes; attach() makes the control's copy later.
  if (hwnd_ != nullptr) replaceFont(copyOf(captionFont_));
}

LRESULT CALLBACK CTransparentButton::subclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                                  DWORD_PTR self) {
  auto* button = reinterpret_cast<CTransparentButton*>(self);
  // The window's last message. hwnd_ is cleared so that later setters and the destructor leave the
  // dead handle alone, and the message goes on with the `hwnd` parameter because handle() relies
  // on the member.
  if (message == WM_NCDESTROY) {
    ::RemoveWindowSubclass(hwnd, subclassProc, kSubclassId);
    button->hwnd_ = nullptr;
    return ::DefSubclassProc(hwnd, message, wParam, lParam);
  }
  return button->handle(message, wParam, lParam);
}

LRESULT CTransparentButton::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_MOUSEMOVE:
      if (!hovering_) {
        hovering_ = true;
        invalidate();
        // A TME_LEAVE request is used up by the one WM_MOUSELEAVE it produces, so it is made anew
        // each time the pointer enters; hovering_ keeps further moves from repeating it.
        TRACKMOUSEEVENT track{};
        track.cbSize = sizeof track;
        track.dwFlags = TME_LEAVE;
        track.hwndTrack = hwnd_;
        track.dwHoverTime = HOVER_DEFAULT;
        ::TrackMouseEvent(&track);
      }
      break;
    case WM_MOUSELEAVE:
      if (hovering_) {
        hovering_ = false;
        invalidate();
      }
      return 0;
    case WM_LBUTTONDOWN:
      pressed_ = true;
      invalidate();
      break;
    case WM_LBUTTONUP:
      // Cleared before the message goes on to the button's own procedure, which sends the click,
      // so the parent's handler already sees the button released.
      if (pressed_) {
        pressed_ = false;
        invalidate();
      }
      break;
    case WM_ERASEBKGND: return TRUE;  // DrawItem paints every pixel
    case WM_UPDATEUISTATE: {
      // The system's focus cues shown or hidden: drawn anew.
      const LRESULT result = ::DefSubclassProc(hwnd_, message, wParam, lParam);
      invalidate();
      return result;
    }
    default: break;
  }
  return ::DefSubclassProc(hwnd_, message, wParam, lParam);
}

void CTransparentButton::drawItem(const DRAWITEMSTRUCT& item) {
  HDC dc = item.hDC;
  const RECT r = item.rcItem;
  const int saved = ::SaveDC(dc);
  HGDIOBJ replacedFont = captionFont_ != nullptr ? ::SelectObject(dc, captionFont_) : nullptr;

  // Disabled wins over pressed, and pressed over hovering. A disabled button keeps the normal fill
  // and changes only its outline and text colour.
  const bool disabled = (item.itemState & ODS_DISABLED) != 0;
  COLORREF outline = borderColor_;
  HBRUSH fill = normalBrush_;
  if (disabled) {
    outline = kDisabledBorderColor;
  } else if (pressed_) {
    outline = activeBorderColor_;
    fill = pressedBrush_;
  } else if (hovering_) {
    outline = activeBorderColor_;
    fill = hoverBrush_;
  }

  // The parent's pixels under the button, so the rounded corners show the window behind.
  if (HWND parent = ::GetParent(item.hwndItem)) {
    RECT client{};
    RECT window{};
    ::GetClientRect(item.hwndItem, &client);
    ::GetWindowRect(item.hwndItem, &window);
    ::MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&window), 2);
    // `window` is now in the parent's client coordinates, which this device context uses too: a
    // button placed at (20, 30) in the parent is copied from (20, 30).
    HDC parentDc = ::GetDC(parent);
    ::BitBlt(dc, 0, 0, client.right - client.left, client.bottom - client.top, parentDc, window.left, window.top,
             SRCCOPY);
    ::ReleaseDC(parent, parentDc);
  }

  ::SetBkMode(dc, TRANSPARENT);
  HPEN pen = ::CreatePen(PS_SOLID, 1, outline);
  // The old pen and brush are kept to be selected back, since a pen still selected in a device
  // context must not be deleted. `fill` belongs to the object and is not deleted here.
  HGDIOBJ oldPen = ::SelectObject(dc, pen);
  HGDIOBJ oldBrush = ::SelectObject(dc, fill);
  RECT inner = r;
  ::InflateRect(&inner, -1, -1);
  HRGN region = ::CreateRoundRectRgn(inner.left, inner.top, inner.right, inner.bottom, kCornerEllipse, kCornerEllipse);
  ::FillRgn(dc, region, fill);
  ::RoundRect(dc, r.left, r.top, r.right, r.bottom, kCornerEllipse, kCornerEllipse);
  ::SelectObject(dc, oldBrush);
  ::SelectObject(dc, oldPen);
  ::DeleteObject(region);
  ::DeleteObject(pen);

  const int length = ::GetWindowTextLengthW(item.hwndItem);
  if (length > 0) {
    // One extra character leaves room for the terminating null. The resize then cuts to the count
    // really copied, as the reported length may be larger than the text.
    std::wstring caption(static_cast<std::size_t>(length) + 1, L'\0');
    caption.resize(static_cast<std::size_t>(::GetWindowTextW(item.hwndItem, caption.data(), length + 1)));
    ::SetTextColor(dc, disabled ? kDisabledTextColor : textColor_);
    ::SetBkMode(dc, TRANSPARENT);
    RECT text = r;
    // Only the caption moves, one pixel right and down; the shape stays in place.
    if (pressed_) ::OffsetRect(&text, 1, 1);
    ::DrawTextW(dc, caption.c_str(), static_cast<int>(caption.size()), &text, kCaptionFormat);
  }

  // The keyboard focus, unless the window hides it until a key is pressed (ODS_NOFOCUSRECT from
  // the system's UI state, and the window's own cue where the system keeps none).
  const bool focusHidden = (item.itemState & ODS_NOFOCUSRECT) != 0 || !focusShown_;
  if ((item.itemState & ODS_FOCUS) != 0 && !focusHidden) {
    // DrawFocusRect inverts pixels, so a second call on the same spot would erase the rectangle;
    // here the fill has just been repainted beneath it. An 80 x 24 button gets a 74 x 18
    // rectangle.
    RECT focus = r;
    ::InflateRect(&focus, -kFocusInset, -kFocusInset);
    ::SetTextColor(dc, RGB(0, 0, 0));
    ::SetBkColor(dc, RGB(255, 255, 255));
    ::DrawFocusRect(dc, &focus);
  }

  // setCaptionFont() may delete captionFont_ later, so it must not stay selected in a device
  // context that belongs to the caller.
  if (replacedFont != nullptr) ::SelectObject(dc, replacedFont);
  ::RestoreDC(dc, saved);
}

}  // namespace orbitrack
