// The real window against the in-process emulated receiver: ready, Upgrade Now, upgrading, and the
// finished text with the new versions read back.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <filesystem>

#include "build_settings.h"
#include "emulator/emulator.h"
#include "emulator/firmware_file.h"
#include "ui/upgrade_dialog.h"

namespace orbitrack {

// Drives one whole firmware upgrade through the dialog's own widgets, with an emulator behind the
// transport in place of hardware. The single slot sets the old versions on an emulated receiver,
// writes two newer firmware files to a temporary folder, and hands both to the dialog. It then
// follows the labels, button and progress bar through each stage, and last compares the images the
// emulator received with the bodies written to the files.
class WindowEndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  void upgradeFromReadyToFinished() {
    emu::Emulator emulator;
    emu::ReceiverConfig config;
    config.dongleVersion = emu::makeVersionBlock(1, 0, 0, 2);
    config.deviceVersion = emu::makeVersionBlock(1, 2, 3, 5);
    config.newDongleFourth = 3;
    config.newDeviceFourth = 7;
    config.restartDelayMs = 300;
    config.deviceRestartMs = 100;
    emulator.addReceiver(config);
    auto backend = emulator.createBackend();

    // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char pattern[] = "/tmp/orbitrack-window-XXXXXX";
    const std::string folder = std::string(mkdtemp(pattern)) + "/";
    const auto deviceBody = emu::makeBody(3000, 1), dongleBody = emu::makeBody(2000, 2);
    QVERIFY(emu::writeFirmwareFile(folder + "trackball.bin", kTargetDevice, 1, 2, 4, 7, deviceBody));
    QVERIFY(emu::writeFirmwareFile(folder + "receiver.bin", kTargetDongle, 1, 0, 1, 3, dongleBody));

    Platform platform;
    platform.transport = backend.get();
    platform.clock = &steadyClock();
    platform.reportKey = settings::kReportKey;
    platform.supportedDevices = buildSupportedDevices();
    {
      // The platform holds a raw pointer to the backend; the inner block destroys the dialog while
      // backend and emulator still exist.
      CTolvaneOrbitrackProFWUpgradeToolDlg dialog(platform, folder);
      dialog.show();
      auto text = [&](ControlId id) { return static_cast<QLabel*>(dialog.control(id))->text(); };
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
      // Compared without waiting, so the click handler itself must switch the window to its
      // upgrading state before it returns.
      QCOMPARE(text(ControlId::statusText), QStringLiteral("Upgrading..."));
      QVERIFY(progress->isVisible());
      QVERIFY(!button->isVisible());
      QTRY_VERIFY_WITH_TIMEOUT(progress->value() > 0, 15000);

      QTRY_COMPARE_WITH_TIMEOUT(text(ControlId::statusText),
                                QStringLiteral("Current FW Version is up-to-date.Click cross button to exit."), 30000);
      QCOMPARE(text(ControlId::currentDeviceText), QStringLiteral("Current Device FW Version: 1.2.4.7"));
      QCOMPARE(text(ControlId::currentDongleText), QStringLiteral("Current Dongle FW Version: 1.0.1.3"));
      QVERIFY(!button->isVisible());
    }
    QCOMPARE(emulator.receivedImage(0, kTargetDevice), deviceBody);
    QCOMPARE(emulator.receivedImage(0, kTargetDongle), dongleBody);
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of the test.
    std::filesystem::remove_all(folder, ignored);
  }
};

}  // namespace orbitrack

QTEST_MAIN(orbitrack::WindowEndToEndTest)
#include "window_e2e_test.moc"
