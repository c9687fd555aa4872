#pragma once
// The window's push button: a rounded shape (5 x 5 corner ellipse) whose fill and outline follow
// the hover and press state, and whose corners show the parent window underneath. Clicks reach the
// window as ordinary button clicks; the keyboard focus shows once a key was pressed in the window.
// User-interface thread only.
#include <QColor>
#include <QFont>
#include <QPushButton>

namespace orbitrack {

class CTransparentButton : public QPushButton {
  Q_OBJECT

 public:
  static constexpr QRgb kDisabledBorderColor = 0xFFC8C8C8;  // RGB(200,200,200)
  static constexpr QRgb kDisabledTextColor = 0xFF808080;    // RGB(128,128,128)
  // The keyboard focus mark: dotted, this far inside the button's edge.
  static constexpr QRgb kFocusMarkColor = 0xFF000000;
  static constexpr int kFocusMarkInset = 3;

  explicit CTransparentButton(QWidget* parent = nullptr);

  void setTextColor(const QColor& color);
  void setNormalColor(const QColor& color);
  void setBorderColor(const QColor& color);
  void setActiveBorderColor(const QColor& color);
  // Switches the caption to 10-point "微软雅黑" (or the first installed face of the same kind).
  void setCaptionFont();

  [[nodiscard]] QColor normalColor() const { return normalColor_; }
  [[nodiscard]] QColor hoverColor() const { return hoverColor_; }
  [[nodiscard]] QColor pressedColor() const { return pressedColor_; }
  [[nodiscard]] QColor textColor() const { return textColor_; }
  [[nodiscard]] QColor borderColor() const { return borderColor_; }
  [[nodiscard]] QColor activeBorderColor() const { return activeBorderColor_; }
  [[nodiscard]] bool hovering() const { return hovering_; }
  [[nodiscard]] bool pressed() const { return pressed_; }
  [[nodiscard]] const QFont& captionFont() const { return captionFont_; }

  // The system's message font, or 9-point "Microsoft Sans Serif" when there is none.
  [[nodiscard]] static QFont systemMessageFont();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QColor normalColor_{240, 240, 240};
  QColor hoverColor_{220, 240, 255};
  QColor pressedColor_{180, 220, 255};
  QColor textColor_{0, 0, 0};
  QColor borderColor_{180, 180, 180};
  QColor activeBorderColor_{100, 150, 220};
  bool hovering_ = false;
  bool pressed_ = false;
  QFont captionFont_;
};

}  // namespace orbitrack
