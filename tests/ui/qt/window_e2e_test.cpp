// The real window against the in-process emulated receiver: ready, Upgrade Now, upgrading, and the
// finished text with the new versions read back.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <filesystem>

#include "emulator/emulator.h"
#include "emulator/firmware_file.h"
#include "support/test_platform.h"
#include "ui/qt/upgrade_dialog.h"

namespace orbitrack {

// Answers the next modal question box once it shows: `button` is clicked, or Escape pressed when
// it is NoButton. Records the box's name and text.
struct QuestionAnswerer {
  QString seenName;
  QString seenText;
  void answer(QMessageBox::StandardButton button) {
    QTimer::singleShot(50, [this, button] { tryAnswer(button, 200); });
  }

 private:
  void tryAnswer(QMessageBox::StandardButton button, int triesLeft) {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      if (triesLeft > 0) QTimer::singleShot(50, [this, button, triesLeft] { tryAnswer(button, triesLeft - 1); });
      return;
    }
    seenName = box->objectName();
    seenText = box->text();
    if (button == QMessageBox::NoButton) {
      QTest::keyClick(box, Qt::Key_Escape);
    } else {
      box->button(button)->click();
    }
  }
};

// The emulated receiver and firmware files of the window's runs: trackball 1.2.3.5 -> 1.2.4.7,
// receiver 1.0.0.2 -> 1.0.1.3.
struct WindowRig {
  explicit WindowRig(const emu::Faults& faults = {}) {
    emu::ReceiverConfig config;
    config.dongleVersion = emu::makeVersionBlock(1, 0, 0, 2);
    config.deviceVersion = emu::makeVersionBlock(1, 2, 3, 5);
    config.newDongleFourth = 3;
    config.newDeviceFourth = 7;
    config.restartDelayMs = 300;
    config.deviceRestartMs = 100;
    config.faults = faults;
    emulator.addReceiver(config);
    char pattern[] = "/tmp/orbitrack-window-XXXXXX";
    folder = std::string(mkdtemp(pattern)) + "/";
    ok = emu::writeFirmwareFile(folder + "trackball.bin", kTargetDevice, 1, 2, 4, 7, deviceBody) &&
         emu::writeFirmwareFile(folder + "receiver.bin", kTargetDongle, 1, 0, 1, 3, dongleBody);
  }
  ~WindowRig() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  emu::Emulator emulator;
  std::unique_ptr<hid::Backend> backend = emulator.createBackend();
  const std::vector<std::uint8_t> deviceBody = emu::makeBody(3000, 1);
  const std::vector<std::uint8_t> dongleBody = emu::makeBody(2000, 2);
  std::string folder;
  Platform platform = testing::testPlatform(*backend);
  bool ok = false;
};

QString textOf(CTolvaneOrbitrackProFWUpgradeToolDlg& dialog, ControlId id) {
  return static_cast<QLabel*>(dialog.control(id))->text();
}

class WindowEndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  void upgradeFromReadyToFinished() {
    WindowRig rig;
    QVERIFY(rig.ok);
    {
      CTolvaneOrbitrackProFWUpgradeToolDlg dialog(rig.platform, rig.folder);
      dialog.show();
      auto text = [&](ControlId id) { return textOf(dialog, id); };
      auto* button = static_cast<QPushButton*>(dialog.control(ControlId::upgradeButton));
      auto* progress = static_cast<QProgressBar*>(dialog.control(ControlId::upgradeProgress));

      QCOMPARE(text(ControlId::newDeviceText), QStringLiteral("New Device FW Version: 1.2.4.7"));
      QCOMPARE(text(ControlId::newDongleText), QStringLiteral("New Dongle FW Version: 1.0.1.3"));
      QTRY_COMPARE_WITH_TIMEOUT(text(ControlId::statusText), QStringLiteral("Current Orbitrack  is ready to upgrade."),
                                15000);
      QCOMPARE(text(ControlId::currentDeviceText), QStringLiteral("Current Device FW Version: 1.2.3.5"));
      QCOMPARE(text(ControlId::currentDongleText), QStringLiteral("Current Dongle FW Version: 1.0.0.2"));
      QVERIFY(button->isVisible());

      QTest::mouseClick(button, Qt::LeftButton);
      QCOMPARE(text(ControlId::statusText), QStringLiteral("Upgrading..."));
      QVERIFY(progress->isVisible());
      QVERIFY(!button->isVisible());
      QTRY_VERIFY_WITH_TIMEOUT(progress->value() > 0, 15000);

      // From here until the finished text neither Upgrade Now nor the ready text may show, also
      // while the trackball is back and the receiver still restarts.
      const QString finished = QStringLiteral("Current FW Version is up-to-date.Click cross button to exit.");
      bool offeredMeanwhile = false;
      QElapsedTimer clock;
      clock.start();
      while (text(ControlId::statusText) != finished && clock.elapsed() < 30000) {
        QTest::qWait(5);
        offeredMeanwhile = offeredMeanwhile || button->isVisible() ||
                           text(ControlId::statusText) == QStringLiteral("Current Orbitrack  is ready to upgrade.");
      }
      QCOMPARE(text(ControlId::statusText), finished);
      QVERIFY(!offeredMeanwhile);
      QVERIFY(progress->isVisible());
      QCOMPARE(progress->value(), 100);
      // The trackball was seen back before the receiver restarted; its line fills in again after.
      QTRY_COMPARE_WITH_TIMEOUT(text(ControlId::currentDeviceText),
                                QStringLiteral("Current Device FW Version: 1.2.4.7"), 10000);
      QCOMPARE(text(ControlId::currentDongleText), QStringLiteral("Current Dongle FW Version: 1.0.1.3"));
      QCOMPARE(text(ControlId::statusText), finished);
      QVERIFY(!button->isVisible());
    }
    QCOMPARE(rig.emulator.receivedImage(0, kTargetDevice), rig.deviceBody);
    QCOMPARE(rig.emulator.receivedImage(0, kTargetDongle), rig.dongleBody);
  }

  // A refused block: the status line says so with the details in its tooltip, the bar stays, and
  // Upgrade Now comes back once the re-plugged receiver reported its versions.
  void failureShowsItsCauseUntilARePlug() {
    emu::Faults faults;
    faults.refuseCommits = {{kTargetDevice, 1}};
    WindowRig rig(faults);
    QVERIFY(rig.ok);
    CTolvaneOrbitrackProFWUpgradeToolDlg dialog(rig.platform, rig.folder);
    dialog.show();
    auto* button = static_cast<QPushButton*>(dialog.control(ControlId::upgradeButton));
    auto* progress = static_cast<QProgressBar*>(dialog.control(ControlId::upgradeProgress));
    QTRY_VERIFY_WITH_TIMEOUT(button->isVisible(), 15000);
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(textOf(dialog, ControlId::statusText), QString(screentext::kFailedRefused), 20000);
    const QString tip = dialog.control(ControlId::statusText)->toolTip();
    QVERIFY2(tip.contains(QStringLiteral("refused a firmware block")), qPrintable(tip));
    QVERIFY2(tip.contains(QStringLiteral("Re-plug the receiver")), qPrintable(tip));
    QVERIFY(progress->isVisible());
    QVERIFY(progress->value() > 0 && progress->value() < 100);
    QVERIFY(!button->isVisible());
    QCOMPARE(rig.emulator.deviceVersion(0), emu::makeVersionBlock(1, 2, 3, 5));

    QVERIFY(rig.emulator.unplug(0));
    QVERIFY(rig.emulator.plug(0));
    QTRY_VERIFY_WITH_TIMEOUT(button->isVisible(), 15000);
    QCOMPARE(textOf(dialog, ControlId::statusText), QStringLiteral("Current Orbitrack  is ready to upgrade."));
    QVERIFY(!progress->isVisible());
  }

  // Closing while firmware is written asks first; Escape (and "No", the default) keep the upgrade
  // running, "Yes" closes.
  void closeAsksWhileFirmwareIsWritten() {
    emu::Faults faults;
    faults.latencyMs = 20;  // a transfer slow enough to try closing in the middle of it
    WindowRig rig(faults);
    QVERIFY(rig.ok);
    CTolvaneOrbitrackProFWUpgradeToolDlg dialog(rig.platform, rig.folder);
    dialog.show();
    auto* button = static_cast<QPushButton*>(dialog.control(ControlId::upgradeButton));
    auto* close = static_cast<QAbstractButton*>(dialog.control(ControlId::closeButton));
    QTRY_VERIFY_WITH_TIMEOUT(button->isVisible(), 15000);
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(dialog.upgradeScreen().upgradeUnderWay());

    QuestionAnswerer escape;
    escape.answer(QMessageBox::NoButton);
    QTest::mouseClick(close, Qt::LeftButton);
    QCOMPARE(escape.seenName, QStringLiteral("closeGuard"));
    QCOMPARE(escape.seenText, QString::fromUtf8(screentext::kCloseQuestion));
    QVERIFY(dialog.isVisible());

    QuestionAnswerer no;
    no.answer(QMessageBox::No);
    QVERIFY(!dialog.close());  // Alt+F4 and the window manager's close take this path
    QCOMPARE(no.seenName, QStringLiteral("closeGuard"));
    QVERIFY(dialog.isVisible());
    QCOMPARE(textOf(dialog, ControlId::statusText), QStringLiteral("Upgrading..."));

    QuestionAnswerer yes;
    yes.answer(QMessageBox::Yes);
    QVERIFY(dialog.close());
    QCOMPARE(yes.seenName, QStringLiteral("closeGuard"));
    QVERIFY(!dialog.isVisible());
  }

  // Outside an upgrade nothing is asked.
  void closeAsksNothingWhenIdle() {
    WindowRig rig;
    QVERIFY(rig.ok);
    CTolvaneOrbitrackProFWUpgradeToolDlg dialog(rig.platform, rig.folder);
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(dialog.control(ControlId::upgradeButton)->isVisible(), 15000);
    QuestionAnswerer watcher;
    watcher.answer(QMessageBox::Yes);
    QVERIFY(dialog.close());
    QTest::qWait(300);
    QVERIFY(watcher.seenName.isEmpty());
  }

  // Last, as the close button ends the application's event loops: a keyboard user tabs from the
  // offered Upgrade Now to the close button and presses Space. The window goes at once, and no
  // firmware is sent.
  void tabToCloseThenSpaceClosesWithoutATransfer() {
    WindowRig rig;
    QVERIFY(rig.ok);
    CTolvaneOrbitrackProFWUpgradeToolDlg dialog(rig.platform, rig.folder);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QWidget* upgrade = dialog.control(ControlId::upgradeButton);
    QTRY_VERIFY_WITH_TIMEOUT(upgrade->isVisible(), 15000);
    QTRY_COMPARE(QApplication::focusWidget(), upgrade);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), dialog.control(ControlId::minimiseButton));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), dialog.control(ControlId::closeButton));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QVERIFY(!dialog.isVisible());
    QVERIFY(!dialog.upgradeScreen().upgradeUnderWay());
    QTest::qWait(500);  // a transfer started by mistake would have reached the receiver by now
    QVERIFY(!rig.emulator.transfer(0, kTargetDevice).started);
    QVERIFY(!rig.emulator.transfer(0, kTargetDongle).started);
  }
};

}  // namespace orbitrack

QTEST_MAIN(orbitrack::WindowEndToEndTest)
#include "window_e2e_test.moc"
