#include "ui/qt/transparent_button.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStringList>

namespace orbitrack {

namespace {

constexpr qreal kCornerRadius = 2.5;  // a 5 x 5 corner ellipse

int screenDpiY() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? qRound(screen->logicalDotsPerInchY()) : 96;
}

}  // namespace

QFont CTransparentButton::systemMessageFont() {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
    // The platform theme's message box font, or the application font when it names none.
    QFont font = QApplication::font("QMessageBoxLabel");
    if (!font.family().isEmpty()) return font;
  }
  return QFont(QStringLiteral("Microsoft Sans Serif"), 9);
}

CTransparentButton::CTransparentButton(QWidget* parent) : QPushButton(parent), captionFont_(systemMessageFont()) {
  // Hover starts with the first mouse move over the button, also without a pressed button.
  setMouseTracking(true);
  // Nothing is erased before painting, so the parent shows outside the rounded shape.
  setAutoFillBackground(false);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setFont(captionFont_);
}

void CTransparentButton::setTextColor(const QColor& color) {
  textColor_ = color;
  update();
}

void CTransparentButton::setNormalColor(const QColor& color) {
  normalColor_ = color;
  update();
}

void CTransparentButton::setBorderColor(const QColor& color) {
  borderColor_ = color;
  update();
}

void CTransparentButton::setActiveBorderColor(const QColor& color) {
  activeBorderColor_ = color;
  update();
}

void CTransparentButton::setCaptionFont() {
  QFont font = systemMessageFont();
  // The face the window was designed with, then faces with the same Chinese glyphs.
  font.setFamilies({QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"), QStringLiteral("Noto Sans CJK SC"),
                    QStringLiteral("Source Han Sans SC"), QStringLiteral("WenQuanYi Micro Hei")});
  // 10 points as a character height in screen pixels, rounded half up.
  font.setPixelSize((10 * screenDpiY() + 36) / 72);
  font.setWeight(QFont::Normal);
  captionFont_ = font;
  setFont(captionFont_);
  update();
}

void CTransparentButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(captionFont_);

  QColor outline;
  QColor fill;
  if (!isEnabled()) {
    outline = QColor::fromRgb(kDisabledBorderColor);
    fill = normalColor_;
  } else if (pressed_) {
    outline = activeBorderColor_;
    fill = pressedColor_;
  } else if (hovering_) {
    outline = activeBorderColor_;
    fill = hoverColor_;
  } else {
    outline = borderColor_;
    fill = normalColor_;
  }

  // The parent's pixels under the button are already in place: the button is not opaque, so the
  // window system draws the parent first and only the rounded shape is painted over it.
  const QRect r = rect();
  QPainterPath inner;
  inner.addRoundedRect(QRectF(r.adjusted(1, 1, -1, -1)), kCornerRadius, kCornerRadius);
  painter.fillPath(inner, fill);

  // One-pixel outline over the whole item rectangle; a QRect's outline covers width + 1 pixels.
  painter.setPen(QPen(outline, 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(r.adjusted(0, 0, -1, -1), kCornerRadius, kCornerRadius);

  const QString caption = text();
  if (!caption.isEmpty()) {
    painter.setPen(isEnabled() ? textColor_ : QColor::fromRgb(kDisabledTextColor));
    const QRect textRect = pressed_ ? r.translated(1, 1) : r;
    // drawText shows an ampersand as it stands.
    painter.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, caption);
  }

  // The keyboard focus, as Windows draws it on such a button: a dotted rectangle three pixels
  // inside, only once a key was pressed in the window, so a mouse user never sees it.
  if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
    QPen dots(QColor::fromRgb(kFocusMarkColor), 1, Qt::CustomDashLine);
    dots.setDashPattern({1, 1});
    painter.setPen(dots);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(r.adjusted(kFocusMarkInset, kFocusMarkInset, -kFocusMarkInset - 1, -kFocusMarkInset - 1));
  }
}

void CTransparentButton::mouseMoveEvent(QMouseEvent* event) {
  if (!hovering_) {
    hovering_ = true;
    update();
  }
  QPushButton::mouseMoveEvent(event);
}

void CTransparentButton::leaveEvent(QEvent*) {
  if (hovering_) {
    hovering_ = false;
    update();
  }
}

void CTransparentButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    pressed_ = true;
    update();
  }
  QPushButton::mousePressEvent(event);
}

void CTransparentButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && pressed_) {
    pressed_ = false;
    update();
  }
  // May emit clicked(), whose handler may hide the button.
  QPushButton::mouseReleaseEvent(event);
}

}  // namespace orbitrack
