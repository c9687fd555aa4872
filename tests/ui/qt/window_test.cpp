// The real upgrade window, driven offscreen on a HID back end with nothing plugged in.
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QToolTip>
#include <QtTest>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/screen_fakes.h"
#include "ui/qt/transparent_button.h"
#include "ui/qt/ui_fakes.h"
#include "ui/qt/upgrade_dialog.h"

using orbitrack::CTolvaneOrbitrackProFWUpgradeToolDlg;
using orbitrack::CTransparentButton;
using orbitrack::ToUIMessageListener;

namespace {

const QString kUpgrading = QStringLiteral("Upgrading...");
const QString kReady = QStringLiteral("Current Orbitrack  is ready to upgrade.");
constexpr QRgb kGrey = qRgb(113, 112, 115);

// Dialog units of the 9-point sans-serif dialog font: a quarter of its average character width,
// an eighth of its height; corners converted and rounded half up.
QRect fromDialogUnits(int x, int y, int w, int h) {
  const QFontMetrics metrics(QFont(QStringLiteral("Sans Serif"), 9));
  const int bx = metrics.averageCharWidth();
  const int by = metrics.height();
  auto px = [&](int v) { return (v * bx + 2) / 4; };
  auto py = [&](int v) { return (v * by + 4) / 8; };
  return QRect(QPoint(px(x), py(y)), QPoint(px(x + w) - 1, py(y + h) - 1));
}

QString textOf(const QWidget* w) {
  if (auto* label = qobject_cast<const QLabel*>(w)) return label->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text();
  return {};
}

bool near(QRgb a, QRgb b, int tolerance) {
  return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

void sendMouse(QWidget* target, QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons) {
  QMouseEvent event(type, QPointF(target->mapFromGlobal(global)), QPointF(global), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(folder_.ok()); }

  void init() {
    backend_ = std::make_unique<orbitrack::uitest::EmptyBackend>();
    dialog_ = std::make_unique<CTolvaneOrbitrackProFWUpgradeToolDlg>(orbitrack::testing::testPlatform(*backend_),
                                                                     folder_.path());
    // Starts counted where the screen hands them to the device side.
    service_ = std::make_unique<orbitrack::testing::FakeService>();
    dialog_->upgradeScreen().setService(service_.get());
    dialog_->show();
    QVERIFY(QTest::qWaitForWindowActive(dialog_.get()));
  }

  void cleanup() {
    dialog_.reset();  // stops the device manager, which uses the back end
    backend_.reset();
    service_.reset();
  }

  void controlGeometry_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("expected");
    QTest::newRow("minimiseButton") << "minimiseButton" << fromDialogUnits(281, 0, 19, 20);
    QTest::newRow("closeButton") << "closeButton" << fromDialogUnits(300, 0, 19, 20);
    QTest::newRow("upgradeProgress") << "upgradeProgress" << fromDialogUnits(11, 168, 297, 12);
    QTest::newRow("panelFrame") << "panelFrame" << fromDialogUnits(12, 43, 296, 120);
    QTest::newRow("titleText") << "titleText" << fromDialogUnits(17, 49, 284, 17);
    QTest::newRow("toolVersionText") << "toolVersionText" << fromDialogUnits(11, 191, 184, 8);
    QTest::newRow("upgradeButton") << "upgradeButton" << fromDialogUnits(208, 167, 101, 22);
    QTest::newRow("currentDongleText") << "currentDongleText" << fromDialogUnits(22, 106, 214, 11);
    QTest::newRow("newDongleText") << "newDongleText" << fromDialogUnits(22, 119, 211, 12);
    QTest::newRow("currentDeviceText") << "currentDeviceText" << fromDialogUnits(22, 72, 225, 12);
    QTest::newRow("newDeviceText") << "newDeviceText" << fromDialogUnits(22, 85, 216, 13);
    QTest::newRow("logoArea") << "logoArea" << fromDialogUnits(12, 14, 153, 28);
    QTest::newRow("statusText") << "statusText" << fromDialogUnits(16, 146, 285, 12);
  }

  void controlGeometry() {
    QFETCH(QString, name);
    QFETCH(QRect, expected);
    auto* w = dialog_->findChild<QWidget*>(name);
    QVERIFY(w != nullptr);
    QCOMPARE(w->parentWidget(), dialog_.get());
    QCOMPARE(w->geometry(), expected);
  }

  void windowFrame() {
    const QSize size = fromDialogUnits(0, 0, 319, 206).size();
    QCOMPARE(dialog_->size(), size);
    QCOMPARE(dialog_->minimumSize(), size);
    QCOMPARE(dialog_->maximumSize(), size);
    QVERIFY(dialog_->windowFlags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(dialog_->windowTitle(), QStringLiteral("Orbitrack QX510 FW Upgrade Tool"));
    QVERIFY(!dialog_->windowIcon().isNull());
    QVERIFY(!dialog_->windowIcon().availableSizes().isEmpty());
    // White body.
    const QImage image = dialog_->grab().toImage();
    QCOMPARE(image.pixel(fromDialogUnits(4, 100, 1, 1).topLeft()), qRgb(255, 255, 255));
    QCOMPARE(image.pixel(fromDialogUnits(200, 30, 1, 1).topLeft()), qRgb(255, 255, 255));
  }

  void focusWaitsForUpgradeNow() {
    // Upgrade Now holds the focus from the moment it is shown.
    QVERIFY(offerUpgrade());
    QTRY_COMPARE(QApplication::focusWidget(), dialog_->findChild<QWidget*>("upgradeButton"));
  }

  void initialControls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("visible");
    QTest::newRow("minimiseButton") << "minimiseButton" << QStringLiteral("一") << true;
    QTest::newRow("closeButton") << "closeButton"
                                 << "X" << true;
    QTest::newRow("upgradeProgress") << "upgradeProgress"
                                     << "" << false;
    QTest::newRow("titleText") << "titleText"
                               << "Orbitrack QX510 FW Upgrade Tool" << true;
    QTest::newRow("toolVersionText") << "toolVersionText"
                                     << "Tool Version: 0.0.0.3" << true;
    QTest::newRow("upgradeButton") << "upgradeButton"
                                   << "Upgrade Now" << false;
    QTest::newRow("currentDongleText") << "currentDongleText"
                                       << "Current Dongle FW Version: " << true;
    QTest::newRow("newDongleText") << "newDongleText"
                                   << "New Dongle FW Version: 2.0.0.2" << true;
    QTest::newRow("currentDeviceText") << "currentDeviceText"
                                       << "Current Device FW Version: " << true;
    QTest::newRow("newDeviceText") << "newDeviceText"
                                   << "New Device FW Version: 1.2.4.0" << true;
    QTest::newRow("statusText") << "statusText"
                                << "" << true;
    QTest::newRow("logoArea") << "logoArea"
                              << "" << true;
    QTest::newRow("panelFrame") << "panelFrame"
                                << "" << true;
  }

  void initialControls() {
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(bool, visible);
    auto* w = dialog_->findChild<QWidget*>(name);
    QVERIFY(w != nullptr);
    QCOMPARE(textOf(w), text);
    QCOMPARE(w->isVisible(), visible);
  }

  void newVersionLinesKeepTemplateWithoutFiles() {
    QTemporaryDir empty;
    orbitrack::uitest::EmptyBackend backend;
    CTolvaneOrbitrackProFWUpgradeToolDlg dialog(orbitrack::testing::testPlatform(backend),
                                                QDir(empty.path()).absolutePath().toStdString() + "/");
    QCOMPARE(textOf(dialog.findChild<QWidget*>("newDeviceText")), QStringLiteral("New Device FW Version: "));
    QCOMPARE(textOf(dialog.findChild<QWidget*>("newDongleText")), QStringLiteral("New Dongle FW Version: "));
  }

  // ORBITRACK_EMULATOR naming a path where no emulator listens is in the status line at once,
  // the path and the cause in its tooltip.
  void emulatorPathWithoutAnEmulatorIsShownAtOnce() {
    QTemporaryDir folder;
    const std::string path = QDir(folder.path()).absolutePath().toStdString() + "/absent.sock";
    const std::unique_ptr<orbitrack::hid::Backend> backend = orbitrack::hid::createEmulatedBackend(path);
    CTolvaneOrbitrackProFWUpgradeToolDlg dialog(orbitrack::testing::testPlatform(*backend),
                                                QDir(folder.path()).absolutePath().toStdString() + "/");
    auto* status = dialog.findChild<QWidget*>("statusText");
    QVERIFY(status != nullptr);
    QCOMPARE(textOf(status), QString::fromUtf8(orbitrack::screentext::kNoEmulator));
    QCOMPARE(status->toolTip(), QString::fromStdString(backend->unavailable()->message));
    QVERIFY(status->toolTip().contains(QString::fromStdString(path)));
  }

  void staticTextStyle_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("points");
    QTest::newRow("titleText") << "titleText" << 16;
    QTest::newRow("toolVersionText") << "toolVersionText" << 11;
    QTest::newRow("currentDongleText") << "currentDongleText" << 11;
    QTest::newRow("newDongleText") << "newDongleText" << 11;
    QTest::newRow("currentDeviceText") << "currentDeviceText" << 11;
    QTest::newRow("newDeviceText") << "newDeviceText" << 11;
    QTest::newRow("statusText") << "statusText" << 11;
  }

  void staticTextStyle() {
    QFETCH(QString, name);
    QFETCH(int, points);
    auto* label = dialog_->findChild<QLabel*>(name);
    QVERIFY(label != nullptr);
    QCOMPARE(label->font().family(), QStringLiteral("Arial"));
    QCOMPARE(label->font().pointSize(), points);
    QCOMPARE(label->palette().color(QPalette::WindowText).rgb(), kGrey);
    QVERIFY(label->testAttribute(Qt::WA_TransparentForMouseEvents));
    if (label->text().isEmpty()) label->setText(QStringLiteral("Current FW Version is up-to-date!"));

    // Drawn: grey text on white, nothing darker than the grey, the grey reached by the glyphs' cores.
    const QImage image = label->grab().toImage();
    QRgb darkest = qRgb(255, 255, 255);
    bool darkerThanGrey = false;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QRgb p = image.pixel(x, y);
        if (qGray(p) < qGray(darkest)) darkest = p;
        if (qGray(p) + 6 < qGray(kGrey)) darkerThanGrey = true;
      }
    }
    QCOMPARE(image.pixel(image.width() - 1, image.height() - 1) | 0xFF000000, qRgb(255, 255, 255));
    QVERIFY(!darkerThanGrey);
    QVERIFY2(near(darkest, kGrey, 6), qPrintable(QColor(darkest).name()));

    // The white is the label's own, not the window's showing through: drawn without the window's
    // background over red, its corners still come out white.
    QVERIFY(label->autoFillBackground());
    QCOMPARE(label->palette().color(QPalette::Window).rgb(), qRgb(255, 255, 255));
    QImage own(label->size(), QImage::Format_RGB32);
    own.fill(Qt::red);
    label->render(&own, QPoint(), QRegion(), QWidget::DrawChildren);
    QCOMPARE(own.pixel(0, 0), qRgb(255, 255, 255));
    QCOMPARE(own.pixel(own.width() - 1, own.height() - 1), qRgb(255, 255, 255));
  }

  void logoFillsLogoArea() {
    auto* logo = dialog_->findChild<QWidget*>("logoArea");
    QVERIFY(logo != nullptr);
    const QImage drawn = dialog_->grab(logo->geometry()).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage source(QStringLiteral(":/orbitrack/logo.png"));
    QCOMPARE(source.size(), QSize(1140, 245));
    const QImage expected = source.scaled(logo->size(), Qt::IgnoreAspectRatio, Qt::FastTransformation)
                                .convertToFormat(QImage::Format_RGB32);
    int same = 0;
    for (int y = 0; y < drawn.height(); ++y) {
      for (int x = 0; x < drawn.width(); ++x) same += near(drawn.pixel(x, y), expected.pixel(x, y), 8) ? 1 : 0;
    }
    // Row and column picking may differ by one pixel at edges of the strokes.
    QVERIFY2(same * 100 >= drawn.width() * drawn.height() * 90, qPrintable(QString::number(same)));
    // The word mark runs from near the left edge of the area to near its right edge.
    auto columnHasBrand = [&](int x) {
      for (int y = 0; y < drawn.height(); ++y) {
        if (near(drawn.pixel(x, y), qRgb(0, 111, 160), 24)) return true;
      }
      return false;
    };
    QVERIFY(columnHasBrand(drawn.width() * 5 / 100));
    QVERIFY(columnHasBrand(drawn.width() * 90 / 100));
  }

  void buttonColours_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QColor>("border");
    QTest::addColumn<QColor>("activeBorder");
    QTest::addColumn<bool>("chineseCaption");
    QTest::newRow("minimiseButton") << "minimiseButton" << QColor(Qt::white) << QColor(Qt::white) << false;
    QTest::newRow("closeButton") << "closeButton" << QColor(Qt::white) << QColor(Qt::white) << false;
    QTest::newRow("upgradeButton") << "upgradeButton" << QColor(180, 180, 180) << QColor(100, 150, 220) << true;
  }

  void buttonColours() {
    QFETCH(QString, name);
    QFETCH(QColor, border);
    QFETCH(QColor, activeBorder);
    QFETCH(bool, chineseCaption);
    auto* b = dialog_->findChild<CTransparentButton*>(name);
    QVERIFY(b != nullptr);
    QCOMPARE(b->textColor(), QColor(113, 112, 115));
    QCOMPARE(b->normalColor(), QColor(Qt::white));
    QCOMPARE(b->hoverColor(), QColor(220, 240, 255));
    QCOMPARE(b->pressedColor(), QColor(180, 220, 255));
    QCOMPARE(b->borderColor(), border);
    QCOMPARE(b->activeBorderColor(), activeBorder);
    QCOMPARE(b->captionFont().family() == QStringLiteral("微软雅黑"), chineseCaption);
    QVERIFY(!b->autoDefault());
  }

  void keys_data() {
    // target: "focus" is the window's focus widget, "upgradeDialog" the window itself; a named
    // button is given the focus first. minimises: clicks the minimise button receives.
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("offered");
    QTest::addColumn<bool>("starts");
    QTest::addColumn<int>("minimises");
    const int none = Qt::NoModifier;
    const int shift = Qt::ShiftModifier;
    const int ctrlAlt = Qt::ControlModifier | Qt::AltModifier;
    QTest::newRow("enter offered") << "focus" << int(Qt::Key_Return) << none << true << true << 0;
    QTest::newRow("keypad enter offered") << "focus" << int(Qt::Key_Enter) << none << true << true << 0;
    QTest::newRow("space offered") << "focus" << int(Qt::Key_Space) << none << true << true << 0;
    QTest::newRow("shift enter offered") << "focus" << int(Qt::Key_Return) << shift << true << true << 0;
    QTest::newRow("ctrl alt space offered") << "focus" << int(Qt::Key_Space) << ctrlAlt << true << true << 0;
    QTest::newRow("enter on window offered") << "upgradeDialog" << int(Qt::Key_Return) << none << true << true << 0;
    QTest::newRow("enter not offered") << "upgradeDialog" << int(Qt::Key_Return) << none << false << false << 0;
    QTest::newRow("escape offered") << "focus" << int(Qt::Key_Escape) << none << true << false << 0;
    QTest::newRow("escape on window") << "upgradeDialog" << int(Qt::Key_Escape) << none << false << false << 0;
    // Space or Enter on a focused minimise button presses it, and only it: never the upgrade,
    // whatever else is held.
    QTest::newRow("enter on minimise button offered")
        << "minimiseButton" << int(Qt::Key_Return) << none << true << false << 1;
    QTest::newRow("space on minimise button offered")
        << "minimiseButton" << int(Qt::Key_Space) << none << true << false << 1;
    QTest::newRow("space on minimise button") << "minimiseButton" << int(Qt::Key_Space) << none << false << false << 1;
    QTest::newRow("shift space on minimise button offered")
        << "minimiseButton" << int(Qt::Key_Space) << shift << true << false << 1;
    QTest::newRow("ctrl alt space on minimise button offered")
        << "minimiseButton" << int(Qt::Key_Space) << ctrlAlt << true << false << 1;
    QTest::newRow("ctrl space on minimise button")
        << "minimiseButton" << int(Qt::Key_Space) << int(Qt::ControlModifier) << false << false << 1;
    // Alt with a key is the system's: no start, no press (Alt+Space opens the window's menu).
    QTest::newRow("alt space on minimise button offered")
        << "minimiseButton" << int(Qt::Key_Space) << int(Qt::AltModifier) << true << false << 0;
    QTest::newRow("alt enter offered") << "focus" << int(Qt::Key_Return) << int(Qt::AltModifier) << true << false << 0;
  }

  void keys() {
    QFETCH(QString, target);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, offered);
    QFETCH(bool, starts);
    QFETCH(int, minimises);
    auto* button = dialog_->findChild<QAbstractButton*>("upgradeButton");
    if (offered) QVERIFY(offerUpgrade());
    // The focus the first activation queues for Upgrade Now arrives first.
    QCoreApplication::processEvents();
    if (offered) QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(button));
    QWidget* receiver = target == "focus"           ? dialog_->focusWidget()
                        : target == "upgradeDialog" ? dialog_.get()
                                                    : dialog_->findChild<QWidget*>(target);
    QVERIFY(receiver != nullptr);
    if (target != "focus" && target != "upgradeDialog") {
      receiver->setFocus(Qt::TabFocusReason);
      QTRY_COMPARE(QApplication::focusWidget(), receiver);
    }
    QSignalSpy finished(dialog_.get(), &QDialog::finished);
    QSignalSpy minimiseClicks(dialog_->findChild<QAbstractButton*>("minimiseButton"), &QAbstractButton::clicked);
    QSignalSpy closeClicks(dialog_->findChild<QAbstractButton*>("closeButton"), &QAbstractButton::clicked);

    QTest::keyClick(receiver, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCoreApplication::processEvents();

    QCOMPARE(textOf(dialog_->findChild<QWidget*>("statusText")) == kUpgrading, starts);
    QCOMPARE(button->isVisible(), offered && !starts);
    QCOMPARE(dialog_->findChild<QWidget*>("upgradeProgress")->isVisible(), starts);
    // Started once at most, even when the key goes on to the focused button; only a passed-on key
    // reaches a button, and the window never ends.
    QCOMPARE(service_->starts(), starts ? 1 : 0);
    QCOMPARE(minimiseClicks.count(), minimises);
    QCOMPARE(closeClicks.count(), 0);
    QCOMPARE(finished.count(), 0);
    QVERIFY(dialog_->isVisible());
    QTRY_COMPARE(dialog_->isMinimized(), minimises > 0);
    if (key == Qt::Key_Space && modifiers == Qt::AltModifier) {
      QTRY_VERIFY(dialog_->systemMenu()->isVisible());
      dialog_->systemMenu()->close();
    }
  }

  void upgradeNowClickStartsOnce() {
    QVERIFY(offerUpgrade());
    QTest::mouseClick(dialog_->findChild<QWidget*>("upgradeButton"), Qt::LeftButton);
    QCOMPARE(service_->starts(), 1);
    QCOMPARE(textOf(dialog_->findChild<QWidget*>("statusText")), kUpgrading);
    QVERIFY(!dialog_->findChild<QWidget*>("upgradeButton")->isVisible());
    auto* bar = dialog_->findChild<QProgressBar*>("upgradeProgress");
    QVERIFY(bar->isVisible());
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 0);
  }

  void keysNeverEndModalRun() {
    QVERIFY(offerUpgrade());
    QSignalSpy finished(dialog_.get(), &QDialog::finished);
    bool stillOpen = false;
    QTimer::singleShot(0, dialog_.get(), [&] {
      const std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys = {
          {Qt::Key_Escape, Qt::NoModifier},    {Qt::Key_Return, Qt::NoModifier},
          {Qt::Key_Space, Qt::NoModifier},     {Qt::Key_Escape, Qt::ShiftModifier},
          {Qt::Key_Return, Qt::ShiftModifier}, {Qt::Key_Return, Qt::ControlModifier | Qt::AltModifier}};
      for (const auto& [key, modifiers] : keys) {
        QWidget* receiver = dialog_->focusWidget() != nullptr ? dialog_->focusWidget() : dialog_.get();
        QTest::keyClick(receiver, key, modifiers);
        QCoreApplication::processEvents();
      }
      stillOpen = finished.count() == 0 && dialog_->isVisible();
      dialog_->done(42);
    });
    QCOMPARE(dialog_->exec(), 42);
    QVERIFY(stillOpen);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(textOf(dialog_->findChild<QWidget*>("statusText")), kUpgrading);
  }

  void listenerCallsFromWorkerArriveInOrder() {
    auto* bar = dialog_->findChild<QProgressBar*>("upgradeProgress");
    QVector<int> applied;
    connect(bar, &QProgressBar::valueChanged, this, [&](int v) { applied.push_back(v); });

    ToUIMessageListener* listener = &dialog_->listener();
    std::vector<int> sent;
    std::promise<void> allCalled;
    std::future<void> allCalledFuture = allCalled.get_future();
    std::thread worker([&] {
      listener->onConnectionChanged(true, 0);
      for (int i = 0; i < 300; ++i) {
        listener->onDongleVersionChanged("2.0.0." + std::to_string(i));
        listener->onProgress(i % 101);
        sent.push_back(i % 101);
      }
      listener->onLinkStateChanged(1);
      listener->onDeviceVersionChanged("1.2.3");
      listener->onProgress(77);
      sent.push_back(77);
      listener->onConnectionChanged(true, 1);
      allCalled.set_value();
    });
    // The user-interface thread stays busy here: a listener call that waited for it would not
    // return within the deadline.
    const bool returnedWhileBusy = allCalledFuture.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Nothing is applied on the worker's thread.
    const QString dongleLineWhileBusy = textOf(dialog_->findChild<QWidget*>("currentDongleText"));
    const bool appliedWhileBusy = !applied.isEmpty();

    QTRY_COMPARE(textOf(dialog_->findChild<QWidget*>("statusText")), kReady);
    worker.join();
    QVERIFY(returnedWhileBusy);
    QCOMPARE(dongleLineWhileBusy, QStringLiteral("Current Dongle FW Version: "));
    QVERIFY(!appliedWhileBusy);

    // Every value in the order sent (the bar signals changes only).
    QVector<int> expected;
    int previous = 0;
    for (int v : sent) {
      if (v != previous) expected.push_back(v);
      previous = v;
    }
    QCOMPARE(applied, expected);
    QCOMPARE(textOf(dialog_->findChild<QWidget*>("currentDongleText")),
             QStringLiteral("Current Dongle FW Version: 2.0.0.299"));
    QCOMPARE(textOf(dialog_->findChild<QWidget*>("currentDeviceText")),
             QStringLiteral("Current Device FW Version: 1.2.3"));
    QVERIFY(dialog_->findChild<QWidget*>("upgradeButton")->isVisible());
    QVERIFY(!dialog_->findChild<QWidget*>("currentDongleText")->isVisible());
  }

  void drag_data() {
    QTest::addColumn<QString>("pressOn");
    QTest::addColumn<bool>("moves");
    QTest::newRow("window body") << "upgradeDialog" << true;
    QTest::newRow("title line") << "titleText" << true;
    QTest::newRow("version line") << "currentDeviceText" << true;
    QTest::newRow("panel frame") << "panelFrame" << true;
    QTest::newRow("upgrade button") << "upgradeButton" << false;
    QTest::newRow("progress bar") << "upgradeProgress" << false;
  }

  void drag() {
    QFETCH(QString, pressOn);
    QFETCH(bool, moves);
    if (pressOn == "upgradeButton") QVERIFY(offerUpgrade());
    if (pressOn == "upgradeProgress") {
      // Upgrade Now shows the bar in the button's place.
      QVERIFY(offerUpgrade());
      dialog_->findChild<QPushButton*>("upgradeButton")->click();
      QTRY_VERIFY(dialog_->findChild<QWidget*>("upgradeProgress")->isVisible());
    }
    QWidget* target = pressOn == "upgradeDialog" ? dialog_.get() : dialog_->findChild<QWidget*>(pressOn);
    QVERIFY(target != nullptr);
    // The press at screen point (500,300) lands on the target: on the window body with the
    // window's top-left at (400,200), on a control with the control's centre there.
    const QPoint origin = target == dialog_.get()
                              ? QPoint(400, 200)
                              : QPoint(500, 300) - target->mapTo(dialog_.get(), target->rect().center());
    dialog_->move(origin);
    QTRY_COMPARE(dialog_->pos(), origin);

    sendMouse(target, QEvent::MouseButtonPress, QPoint(500, 300), Qt::LeftButton, Qt::LeftButton);
    QCOMPARE(dialog_->dragging(), moves);
    sendMouse(target, QEvent::MouseMove, QPoint(520, 290), Qt::NoButton, Qt::LeftButton);
    const QPoint expected = moves ? origin + QPoint(20, -10) : origin;
    if (target == dialog_.get()) QCOMPARE(expected, QPoint(420, 190));
    QTRY_COMPARE(dialog_->pos(), expected);
    sendMouse(target, QEvent::MouseButtonRelease, QPoint(520, 290), Qt::LeftButton, Qt::NoButton);
    QVERIFY(!dialog_->dragging());
    // After the release the window stays where the drag left it.
    sendMouse(target, QEvent::MouseMove, QPoint(600, 400), Qt::NoButton, Qt::NoButton);
    QCoreApplication::processEvents();
    QCOMPARE(dialog_->pos(), expected);
  }

  void aboutEntryOpensAboutBox() {
    const QList<QAction*> actions = dialog_->systemMenu()->actions();
    QCOMPARE(actions.size(), 2);
    QVERIFY(actions[0]->isSeparator());
    QCOMPARE(actions[1]->text(), QStringLiteral("关于 Orbitrack FW Tool(&A)..."));

    QString title;
    QSize size;
    QString okText;
    QString nameLine;
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, this, [&] {
      auto* box = dialog_->findChild<QDialog*>("aboutBox");
      if (box == nullptr || !box->isVisible()) return;
      poll.stop();
      title = box->windowTitle();
      size = box->size();
      nameLine = textOf(box->findChild<QWidget*>("aboutNameText"));
      auto* ok = box->findChild<QPushButton*>("aboutOkButton");
      okText = ok != nullptr ? ok->text() : QString();
      if (ok != nullptr) QTest::mouseClick(ok, Qt::LeftButton);
      box->close();  // also ends the box if the button did not
    });
    poll.start();
    actions[1]->trigger();  // returns once the box is closed
    QCOMPARE(title, QStringLiteral("关于 Orbitrack FW Tool"));
    QCOMPARE(size, fromDialogUnits(0, 0, 170, 62).size());
    QCOMPARE(okText, QStringLiteral("确定"));
    QCOMPARE(nameLine, QStringLiteral("Orbitrack FW Tool，版本 1.0"));
  }

  // The status line lets the mouse through (the window is dragged by it), yet its explanation
  // shows when the pointer rests on it, as in the Win32 window.
  void statusToolTipShowsUnderThePointer() {
    QTemporaryDir folder;
    const std::string path = QDir(folder.path()).absolutePath().toStdString() + "/absent.sock";
    const std::unique_ptr<orbitrack::hid::Backend> backend = orbitrack::hid::createEmulatedBackend(path);
    CTolvaneOrbitrackProFWUpgradeToolDlg dialog(orbitrack::testing::testPlatform(*backend),
                                                QDir(folder.path()).absolutePath().toStdString() + "/");
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto* status = dialog.findChild<QWidget*>("statusText");
    const QString tip = status->toolTip();
    QVERIFY(tip.contains(QString::fromStdString(path)));
    QVERIFY(status->testAttribute(Qt::WA_TransparentForMouseEvents));

    // A pointer on a line without an explanation shows nothing.
    QToolTip::hideText();
    QTest::mouseMove(dialog.windowHandle(), dialog.findChild<QWidget*>("titleText")->geometry().center());
    QTest::qWait(900);
    QVERIFY2(QToolTip::text().isEmpty(), qPrintable(QToolTip::text()));
    // The pointer comes to rest on the status line, as a mouse brings it there.
    QTest::mouseMove(dialog.windowHandle(), status->geometry().center() + QPoint(-5, 0));
    QTest::mouseMove(dialog.windowHandle(), status->geometry().center());
    QTRY_COMPARE_WITH_TIMEOUT(QToolTip::text(), tip, 5000);
    QToolTip::hideText();
  }

  // The focus is not shown until a key is pressed in the window (a mouse user sees no change);
  // from then on the focused button carries a dotted mark, and only it.
  void focusMarkOnlyOnceTheKeyboardIsUsed() {
    auto* close = dialog_->findChild<CTransparentButton*>("closeButton");
    auto* minimise = dialog_->findChild<CTransparentButton*>("minimiseButton");
    auto marks = [](QWidget* w) {
      const QImage image = w->grab().toImage();
      int black = 0;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) black += qGray(image.pixel(x, y)) < 40 ? 1 : 0;
      }
      return black;
    };
    const int unfocused = marks(close);
    QCoreApplication::processEvents();
    close->setFocus(Qt::MouseFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), close);
    QCOMPARE(marks(close), unfocused);

    QTest::keyClick(close, Qt::Key_Shift);  // any key
    QVERIFY(marks(close) > unfocused + 20);
    // The mark is where Windows draws its focus rectangle: three pixels inside the edge.
    const QImage image = close->grab().toImage();
    const int inset = CTransparentButton::kFocusMarkInset;
    bool onTheLine = false;
    for (int x = inset; x < image.width() - inset; ++x) onTheLine = onTheLine || qGray(image.pixel(x, inset)) < 40;
    QVERIFY(onTheLine);
    QCOMPARE(marks(minimise), 0);

    // Tab moves it (minimise comes after Upgrade Now and before close in the tab order).
    QTest::keyClick(close, Qt::Key_Backtab, Qt::ShiftModifier);
    QTRY_COMPARE(QApplication::focusWidget(), minimise);
    QCOMPARE(marks(close), unfocused);
    QVERIFY(marks(minimise) > 20);
  }

  void accessibleNames_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::newRow("minimise") << "minimiseButton"
                              << "Minimise" << QStringLiteral("一");
    QTest::newRow("close") << "closeButton"
                           << "Close"
                           << "X";
    QTest::newRow("upgrade") << "upgradeButton"
                             << "Upgrade Now"
                             << "Upgrade Now";
    QTest::newRow("progress") << "upgradeProgress"
                              << "Upgrade progress"
                              << "";
    QTest::newRow("logo") << "logoArea"
                          << "Tolvane logo"
                          << "";
  }

  // What a screen reader reads, through Qt's accessibility interfaces; the captions stay.
  void accessibleNames() {
    QFETCH(QString, control);
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QWidget* w = dialog_->findChild<QWidget*>(control);
    QVERIFY(w != nullptr);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(w);
    QVERIFY(accessible != nullptr);
    QCOMPARE(accessible->text(QAccessible::Name), name);
    QCOMPARE(textOf(w), caption);
    if (auto* bar = qobject_cast<QProgressBar*>(w)) {
      bar->setValue(45);
      QVERIFY(accessible->valueInterface() != nullptr);
      QCOMPARE(accessible->valueInterface()->currentValue().toInt(), 45);
    }
  }

  // The status line is named by what it says, so each new text reaches a screen reader as a name
  // change (Qt 6.4 has no live region); its explanation is the description.
  void statusLineIsReadAsItChanges() {
    auto* status = dialog_->findChild<QLabel*>("statusText");
    QVERIFY(offerUpgrade());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(status);
    QCOMPARE(accessible->text(QAccessible::Name), kReady);
    status->setToolTip(QStringLiteral("why"));
    QCOMPARE(accessible->text(QAccessible::Description), QStringLiteral("why"));
  }

  // The window's menu with About, from the keyboard: the menu key wherever the focus is, and
  // Alt+Space; neither starts the offered upgrade.
  void aboutIsReachableFromTheKeyboard() {
    QVERIFY(offerUpgrade());
    QCoreApplication::processEvents();
    QWidget* focus = QApplication::focusWidget();
    QVERIFY(focus != nullptr);
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, focus->rect().center(),
                              focus->mapToGlobal(focus->rect().center()));
    QTimer::singleShot(0, this, [&] {
      QTRY_VERIFY(dialog_->systemMenu()->isVisible());
      dialog_->systemMenu()->close();
    });
    QApplication::sendEvent(focus, &menuKey);  // returns once the menu is closed
    QTest::keyClick(focus, Qt::Key_Space, Qt::AltModifier);
    QTRY_VERIFY(dialog_->systemMenu()->isVisible());
    dialog_->systemMenu()->close();
    QCOMPARE(service_->starts(), 0);
    QVERIFY(dialog_->findChild<QWidget*>("upgradeButton")->isVisible());
  }

  void minimiseButtonMinimises() {
    QTest::mouseClick(dialog_->findChild<QWidget*>("minimiseButton"), Qt::LeftButton);
    QTRY_VERIFY(dialog_->isMinimized());
  }

  // Last: the close button ends the application's event loops, and every later modal run with it.
  void closeButtonEndsModalRun() {
    QVERIFY(offerUpgrade());
    QTest::keyClick(dialog_.get(), Qt::Key_Return);  // an upgrade "in progress"
    QTimer::singleShot(0, dialog_.get(),
                       [&] { QTest::mouseClick(dialog_->findChild<QWidget*>("closeButton"), Qt::LeftButton); });
    // While firmware is written the close button asks first; this run answers "Yes".
    bool asked = false;
    QTimer answer;
    connect(&answer, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        asked = box->objectName() == QStringLiteral("closeGuard");
        box->button(QMessageBox::Yes)->click();
      }
    });
    answer.start(20);
    // A safety net so that a broken close button fails instead of hanging.
    QTimer::singleShot(20000, dialog_.get(), [&] { dialog_->done(-7); });
    QVERIFY(dialog_->exec() != -7);
    QVERIFY(asked);
    // Off the screen at once; the device side stops after, unseen.
    QVERIFY(!dialog_->isVisible());
  }

 private:
  // The device reports an older version than the image beside the program.
  [[nodiscard]] bool offerUpgrade() {
    dialog_->listener().onDeviceVersionChanged("1.2.3");
    return QTest::qWaitFor([&] { return dialog_->findChild<QWidget*>("upgradeButton")->isVisible(); });
  }

  orbitrack::uitest::FirmwareFolder folder_;
  std::unique_ptr<orbitrack::uitest::EmptyBackend> backend_;
  std::unique_ptr<orbitrack::testing::FakeService> service_;
  std::unique_ptr<CTolvaneOrbitrackProFWUpgradeToolDlg> dialog_;
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
