#pragma once
// The window's push button on Windows: a subclassed BUTTON made owner-drawn, a rounded shape (5 x 5
// corner ellipse) whose fill and outline follow the hover and press state and whose corners show
// the parent window underneath. Clicks still reach the parent as BN_CLICKED; the keyboard focus is
// a focus rectangle once the window shows its keyboard cues. The caption stays the control's window
// text (screen readers hear the window's annotated name). User-interface thread only.
#include <windows.h>

namespace orbitrack {

class CTransparentButton {
 public:
  static constexpr COLORREF kDisabledBorderColor = RGB(200, 200, 200);
  static constexpr COLORREF kDisabledTextColor = RGB(128, 128, 128);

  // The three brushes, and the caption font from the system's message font.
  CTransparentButton();
  ~CTransparentButton();
  CTransparentButton(const CTransparentButton&) = delete;
  CTransparentButton& operator=(const CTransparentButton&) = delete;

  // Attaches to a BUTTON control of the parent (the toolkit's PreSubclassWindow): owner-drawn from
  // now on, with a fresh copy of the caption font. False when the control cannot be subclassed.
  [[nodiscard]] bool attach(HWND control);
  // The parent's WM_DRAWITEM for this control.
  void drawItem(const DRAWITEMSTRUCT& item);

  void setTextColor(COLORREF color);
  void setNormalColor(COLORREF color);
  void setBorderColor(COLORREF color);
  void setActiveBorderColor(COLORREF color);
  // 10-point "微软雅黑" at the screen's dots per inch, from the message font's description.
  void setCaptionFont();
  // Whether the focus rectangle may show (the window's keyboard cues; false at first). The item
  // state's ODS_NOFOCUSRECT hides it as well.
  void setFocusShown(bool shown);
  [[nodiscard]] bool focusShown() const { return focusShown_; }

  [[nodiscard]] HWND hwnd() const { return hwnd_; }
  [[nodiscard]] COLORREF normalColor() const { return normalColor_; }
  [[nodiscard]] COLORREF hoverColor() const { return hoverColor_; }
  [[nodiscard]] COLORREF pressedColor() const { return pressedColor_; }
  [[nodiscard]] COLORREF textColor() const { return textColor_; }
  [[nodiscard]] COLORREF borderColor() const { return borderColor_; }
  [[nodiscard]] COLORREF activeBorderColor() const { return activeBorderColor_; }
  [[nodiscard]] bool hovering() const { return hovering_; }
  [[nodiscard]] bool pressed() const { return pressed_; }
  [[nodiscard]] HFONT captionFont() const { return captionFont_; }

  // The system's message font, or 9-point "Microsoft Sans Serif" when the metrics cannot be read.
  [[nodiscard]] static LOGFONTW messageFontDescription(bool* fromSystem = nullptr);

 private:
  static LRESULT CALLBACK subclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                       DWORD_PTR self);
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
  void invalidate();
  void replaceFont(HFONT font);

  HWND hwnd_ = nullptr;
  COLORREF normalColor_ = RGB(240, 240, 240);
  COLORREF hoverColor_ = RGB(220, 240, 255);
  COLORREF pressedColor_ = RGB(180, 220, 255);
  COLORREF textColor_ = RGB(0, 0, 0);
  COLORREF borderColor_ = RGB(180, 180, 180);
  COLORREF activeBorderColor_ = RGB(100, 150, 220);
  bool hovering_ = false;
  bool pressed_ = false;
  bool focusShown_ = false;
  HBRUSH normalBrush_ = nullptr;
  HBRUSH hoverBrush_ = nullptr;
  HBRUSH pressedBrush_ = nullptr;
  HFONT captionFont_ = nullptr;
  HFONT controlFont_ = nullptr;  // the copy handed to the control with WM_SETFONT
};

}  // namespace orbitrack
