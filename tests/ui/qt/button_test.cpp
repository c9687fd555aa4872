// CTransparentButton's drawing and state tracking, read back from rendered pixels.
#include <QApplication>
#include <QFontInfo>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <memory>

#include "ui/qt/transparent_button.h"

using orbitrack::CTransparentButton;

namespace {

// A colour that none of the buttons' own colours come near, so a pixel equal to it can only be the
// host showing through.
const QColor kParent(10, 200, 30);
const QPoint kAt(20, 20);    // the button under test
// With kSize 22 pixels high, the first button ends at row 41 and this one starts at row 50, so the
// two never overlap in a grab.
const QPoint kBase(20, 50);  // a second button that stays in its normal state
const QSize kSize(101, 22);

// Bounding box of the caption: pixels of the inner area at least half way from the fill towards
// the caption colour.
QRect captionBox(const QImage& image, QPoint origin, QColor fill, QColor caption) {
  auto distance = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
  };
  // Black on the 240 grey fill is 720 apart, so a pixel must differ by more than 360. Disabled
  // grey 128 on the same fill is 336 apart, giving 168. Scaling by the pair keeps faint
  // antialiased edges out in both cases.
  const int half = distance(fill, caption) / 2;
  QRect box;
  for (int y = 2; y < kSize.height() - 2; ++y) {
    for (int x = 2; x < kSize.width() - 2; ++x) {
      if (distance(QColor(image.pixel(origin + QPoint(x, y))), fill) > half) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

// Delivers the event synchronously at the widget's centre, so the button's state can be read as
// soon as this returns. `button` is the one that changed and `buttons` those still held
// afterwards, which is why a release passes NoButton for the second.
void send(QWidget* w, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons) {
  const QPointF local(w->width() / 2.0, w->height() / 2.0);
  QMouseEvent event(type, local, w->mapToGlobal(local), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &event);
}

void hover(QWidget* w) { send(w, QEvent::MouseMove, Qt::NoButton, Qt::NoButton); }
void press(QWidget* w) { send(w, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton); }
void release(QWidget* w) { send(w, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton); }
void leave(QWidget* w) {
  QEvent event(QEvent::Leave);
  QApplication::sendEvent(w, &event);
}

}  // namespace

// Each test starts from a fresh host window with two identical buttons. Tests drive button_ with
// synthetic events or setters, then render the whole host with grab() and read single pixels,
// while base_ serves as the reference for caption position and width. Rendering the host rather
// than the button is what makes the corners outside the shape visible as the parent's colour.
class ButtonTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs this before every test function and every data row, so state changed by one row
  // never reaches the next.
  void init() {
    host_ = std::make_unique<QWidget>();
    host_->resize(160, 90);
    QPalette palette = host_->palette();
    palette.setColor(QPalette::Window, kParent);
    host_->setPalette(palette);
    host_->setAutoFillBackground(true);
    button_ = makeButton(kAt, QStringLiteral("Upgrade Now"));
    base_ = makeButton(kBase, QStringLiteral("Upgrade Now"));
    host_->show();
    QVERIFY(QTest::qWaitForWindowExposed(host_.get()));
  }

  // Destroying the host also deletes both buttons, its children. button_ and base_ then dangle
  // until init() assigns them again.
  void cleanup() { host_.reset(); }

  void constructedColours() {
    QCOMPARE(button_->normalColor(), QColor(240, 240, 240));
    QCOMPARE(button_->hoverColor(), QColor(220, 240, 255));
    QCOMPARE(button_->pressedColor(), QColor(180, 220, 255));
    QCOMPARE(button_->textColor(), QColor(0, 0, 0));
    QCOMPARE(button_->borderColor(), QColor(180, 180, 180));
    QCOMPARE(button_->activeBorderColor(), QColor(100, 150, 220));
    QVERIFY(!button_->hovering());
    QVERIFY(!button_->pressed());
    // The caption starts in the platform's message font.
    const QFont message = QApplication::font("QMessageBoxLabel");
    // Without this, two empty family names would compare equal below and prove nothing.
    QVERIFY(!message.family().isEmpty());
    QCOMPARE(button_->captionFont().family(), message.family());
    QCOMPARE(button_->captionFont().pointSize(), message.pointSize());
    QCOMPARE(button_->font().family(), message.family());
  }

  void captionFollowsMessageFont() {
    const QFont platform = QApplication::font("QMessageBoxLabel");
    QApplication::setFont(QFont(QStringLiteral("DejaVu Serif"), 15), "QMessageBoxLabel");
    // Must be constructed while the replaced font is in force, since the test is about the font
    // picked up at construction.
    const CTransparentButton button;
    const QFont caption = button.captionFont();
    // Restored before the comparisons because a failing QCOMPARE returns from the function at once
    // and would leave the changed font to later tests.
    QApplication::setFont(platform, "QMessageBoxLabel");
    QCOMPARE(caption.family(), QStringLiteral("DejaVu Serif"));
    QCOMPARE(caption.pointSize(), 15);
  }

  void states_data() {
    QTest::addColumn<bool>("hovered");
    QTest::addColumn<bool>("pressed");
    QTest::addColumn<bool>("disabled");
    QTest::addColumn<QColor>("outline");
    QTest::addColumn<QColor>("fill");
    QTest::addColumn<QColor>("caption");
    const QColor active(100, 150, 220);
    const QColor black(0, 0, 0);
    const QColor grey(128, 128, 128);
    QTest::newRow("normal") << false << false << false << QColor(180, 180, 180) << QColor(240, 240, 240) << black;
    QTest::newRow("hover") << true << false << false << active << QColor(220, 240, 255) << black;
    QTest::newRow("pressed") << false << true << false << active << QColor(180, 220, 255) << black;
    QTest::newRow("pressed over hover") << true << true << false << active << QColor(180, 220, 255) << black;
    QTest::newRow("disabled") << false << false << true << QColor(200, 200, 200) << QColor(240, 240, 240) << grey;
    // Disabled wins over both other states: the fill goes back to the normal 240 grey, not the
    // pressed blue.
    QTest::newRow("disabled over hover and press")
        << true << true << true << QColor(200, 200, 200) << QColor(240, 240, 240) << grey;
  }

  void states() {
    QFETCH(bool, hovered);
    QFETCH(bool, pressed);
    QFETCH(bool, disabled);
    QFETCH(QColor, outline);
    QFETCH(QColor, fill);
    QFETCH(QColor, caption);
    if (hovered) hover(button_);
    if (pressed) press(button_);
    // Checked before disabling, and exactly: a press without a preceding move must not set
    // hovering.
    QCOMPARE(button_->hovering(), hovered);
    QCOMPARE(button_->pressed(), pressed);
    // Disabling comes after the events because Qt widgets ignore mouse input while disabled. The
    // reference button is disabled too, so its caption has the same colour to search for.
    button_->setEnabled(!disabled);
    base_->setEnabled(!disabled);

    const QImage image = host_->grab().toImage();
    // Takes button coordinates. They match image pixels only when the grab has a device pixel
    // ratio of 1.
    auto at = [&](int x, int y) { return QColor(image.pixel(kAt + QPoint(x, y))); };
    const int w = kSize.width();
    const int h = kSize.height();
    // The corners outside the rounded shape show the parent.
    QCOMPARE(at(0, 0), kParent);
    QCOMPARE(at(w - 1, 0), kParent);
    QCOMPARE(at(0, h - 1), kParent);
    QCOMPARE(at(w - 1, h - 1), kParent);
    // A one-pixel outline all round, the fill inside.
    QCOMPARE(at(w / 2, 0), outline);
    QCOMPARE(at(w / 2, h - 1), outline);
    QCOMPARE(at(0, h / 2), outline);
    QCOMPARE(at(w - 1, h / 2), outline);
    // Fill directly beside the outline at column 0 shows that the outline is one pixel wide.
    QCOMPARE(at(1, h / 2), fill);
    QCOMPARE(at(3, 3), fill);
    QCOMPARE(at(w - 4, h - 4), fill);

    // The caption in its colour, one pixel right and down while pressed.
    const QRect box = captionBox(image, kAt, fill, caption);
    const QRect baseBox = captionBox(image, kBase, QColor(240, 240, 240), caption);
    QVERIFY(!box.isEmpty());
    // Both boxes are relative to their own button, so equality means the same placement. A
    // reference box starting at (15, 6) would have to start at (16, 7) on the pressed button.
    QCOMPARE(box, pressed ? baseBox.translated(1, 1) : baseBox);
    // Starts at the sum for white, 765. Searching for the darkest pixel works because each caption
    // colour is darker than its fill: black sums to 0 and grey to 384, against 655 or more for the
    // fills.
    int darkest = 255 * 3;
    QColor darkestColour;
    for (int y = box.top(); y <= box.bottom(); ++y) {
      for (int x = box.left(); x <= box.right(); ++x) {
        const QColor c = at(x, y);
        if (c.red() + c.green() + c.blue() < darkest) {
          darkest = c.red() + c.green() + c.blue();
          darkestColour = c;
        }
      }
    }
    // The tolerance of 8 allows for antialiased strokes that never quite reach the full caption
    // colour.
    QVERIFY2(std::abs(darkestColour.red() - caption.red()) <= 8 && std::abs(darkestColour.blue() - caption.blue()) <= 8,
             qPrintable(darkestColour.name()));
  }

  void tracking() {
    QSignalSpy clicks(button_, &QAbstractButton::clicked);
    hover(button_);
    QVERIFY(button_->hovering());
    leave(button_);
    QVERIFY(!button_->hovering());
    send(button_, QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton);
    QVERIFY(!button_->pressed());
    // Completes the right-button pair before the left one starts. The single click counted at the
    // end therefore also shows that the right button produced none.
    send(button_, QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton);
    press(button_);
    QVERIFY(button_->pressed());
    // The pointer left earlier, and the press alone does not bring hovering back.
    QVERIFY(!button_->hovering());
    release(button_);
    QVERIFY(!button_->pressed());
    QCOMPARE(clicks.count(), 1);
  }

  void emptyCaptionDrawsOnlyTheShape() {
    button_->setText(QString());
    const QImage image = host_->grab().toImage();
    for (int y = 2; y < kSize.height() - 2; ++y) {
      for (int x = 2; x < kSize.width() - 2; ++x) {
        QCOMPARE(QColor(image.pixel(kAt + QPoint(x, y))), QColor(240, 240, 240));
      }
    }
  }

  void ampersandIsDrawnAsItStands() {
    button_->setText(QStringLiteral("A&B"));
    base_->setText(QStringLiteral("AB"));
    const QImage image = host_->grab().toImage();
    const QColor fill(240, 240, 240);
    // Had the ampersand been taken as a mnemonic marker, "A&B" would show just the letters A and B
    // and be no wider than the reference "AB".
    QVERIFY(captionBox(image, kAt, fill, Qt::black).width() > captionBox(image, kBase, fill, Qt::black).width());
  }

  void setters() {
    button_->setNormalColor(QColor(1, 2, 3));
    button_->setBorderColor(QColor(4, 5, 6));
    button_->setTextColor(QColor(250, 0, 0));
    const QImage image = host_->grab().toImage();
    QCOMPARE(QColor(image.pixel(kAt + QPoint(3, 3))), QColor(1, 2, 3));
    QCOMPARE(QColor(image.pixel(kAt + QPoint(kSize.width() / 2, 0))), QColor(4, 5, 6));
    QVERIFY(!captionBox(image, kAt, QColor(1, 2, 3), QColor(250, 0, 0)).isEmpty());

    // Set after the first grab, which needed the button unhovered to show the plain border colour.
    // The hover then switches the outline to this one.
    button_->setActiveBorderColor(QColor(7, 8, 9));
    hover(button_);
    const QImage hovered = host_->grab().toImage();
    QCOMPARE(QColor(hovered.pixel(kAt + QPoint(kSize.width() / 2, 0))), QColor(7, 8, 9));
  }

  // The window's minimise and close buttons: outline colours equal to the white window.
  void outlineInvisibleOnMatchingWindow() {
    QPalette palette = host_->palette();
    palette.setColor(QPalette::Window, Qt::white);
    host_->setPalette(palette);
    button_->setNormalColor(Qt::white);
    button_->setBorderColor(Qt::white);
    button_->setActiveBorderColor(Qt::white);
    const QImage normal = host_->grab().toImage();
    hover(button_);
    const QImage hovered = host_->grab().toImage();
    // Pressed while still hovered, so the inside pixel also shows the pressed fill taking
    // precedence over the hover fill.
    press(button_);
    const QImage pressed = host_->grab().toImage();
    const QPoint edge = kAt + QPoint(kSize.width() / 2, 0);
    const QPoint inside = kAt + QPoint(3, 3);
    QCOMPARE(QColor(normal.pixel(edge)), QColor(Qt::white));
    QCOMPARE(QColor(hovered.pixel(edge)), QColor(Qt::white));
    QCOMPARE(QColor(pressed.pixel(edge)), QColor(Qt::white));
    QCOMPARE(QColor(normal.pixel(inside)), QColor(Qt::white));
    QCOMPARE(QColor(hovered.pixel(inside)), QColor(220, 240, 255));
    QCOMPARE(QColor(pressed.pixel(inside)), QColor(180, 220, 255));
    release(button_);
  }

  void captionFont() {
    button_->setCaptionFont();
    const QFont font = button_->captionFont();
    // value(0) yields an empty string for an empty list, so the comparison fails cleanly instead
    // of reading out of range.
    QCOMPARE(font.families().value(0), QStringLiteral("微软雅黑"));
    // 10 points at the screen's resolution, to the nearest pixel: 13 pixels at 96 dots per inch.
    const int dpi = qRound(QGuiApplication::primaryScreen()->logicalDotsPerInchY());
    // pixelSize() is -1 for a font sized in points, so this also requires the size to be set in
    // pixels. At 120 dots per inch, 16.67 rounds to 17.
    QCOMPARE(font.pixelSize(), int(std::lround(10.0 * dpi / 72.0)));
    // A literal result that does not depend on the formula above.
    if (dpi == 96) QCOMPARE(font.pixelSize(), 13);
    QCOMPARE(font.weight(), QFont::Normal);
    QCOMPARE(button_->font(), font);
    // Resolved to one of the listed faces, which all carry the Chinese glyphs.
    QVERIFY2(font.families().contains(QFontInfo(font).family()), qPrintable(QFontInfo(font).family()));
  }

 private:
  // Needs host_ to exist already, as the host becomes parent and owner. Called before
  // host_->show(), so the buttons appear together with it.
  CTransparentButton* makeButton(QPoint at, const QString& caption) {
    auto* b = new CTransparentButton(host_.get());
    b->setGeometry(QRect(at, kSize));
    b->setText(caption);
    return b;
  }

  std::unique_ptr<QWidget> host_;
  CTransparentButton* button_ = nullptr;
  CTransparentButton* base_ = nullptr;
};

// Supplies main() with a QApplication, which widgets require. The moc include below it is needed
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(ButtonTest)
#include "button_test.moc"
