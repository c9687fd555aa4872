// orbitrack-ui-screenshots <output folder>
// Renders the upgrade window offscreen in its main situations (ready, upgrading, finished, the
// About box) to PNG files, driving the screen logic directly, for a look by eye.
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>

#include "build_settings.h"
#include "devices/device_manager.h"
#include "protocol/messages.h"
#include "ui/qt/ui_fakes.h"
#include "ui/qt/upgrade_dialog.h"

using orbitrack::CTolvaneOrbitrackProFWUpgradeToolDlg;

// Walks real upgrade windows through scripted situations and saves a PNG of each. Most pictures
// come from calling the screen's notification methods by hand, in the order a receiver would
// report: connection, dongle version, link, device version. Only the last picture relies on the
// window's own device side, so it has to wait for a result. One flag gathers the outcome of the
// folder setup and every save, and becomes the exit code.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orbitrack-ui-screenshots <output folder>\n");
    return 2;
  }
  // Must exist before any widget. The argument count is checked first, so Qt's own options on the
  // command line, such as -platform, end in the usage message.
  QApplication app(argc, argv);
  const QString out = QString::fromLocal8Bit(argv[1]) + QLatin1Char('/');
  orbitrack::uitest::FirmwareFolder folder;
  // Declared outside the dialog blocks so that it and the folder outlive every window built on
  // them.
  orbitrack::uitest::EmptyBackend backend;
  bool ok = folder.ok();
  {
    CTolvaneOrbitrackProFWUpgradeToolDlg dialog(orbitrack::testing::testPlatform(backend), folder.path());
    dialog.show();
    auto save = [&](const char* name) {
      QApplication::processEvents();
      // The save stands left of &&, so one failed picture does not stop later ones from being
      // written.
      ok = dialog.grab().save(out + QLatin1String(name)) && ok;
    };
    save("start.png");

    orbitrack::UpgradeScreen& screen = dialog.upgradeScreen();
    screen.onConnectionChanged(true, 0);
    screen.onDongleVersionChanged("2.0.0.1");
    screen.onLinkStateChanged(1);
    screen.onDeviceVersionChanged("1.2.3.0", false);
    save("ready.png");

    screen.onUpgradeNow();
    screen.onProgress(45);
    save("upgrading.png");

    screen.onProgress(100);
    screen.onUpgradeFinished();
    screen.onConnectionChanged(false, 0);
    screen.onConnectionChanged(true, 0);
    screen.onDongleVersionChanged("2.0.0.2");
    screen.onLinkStateChanged(1);
    screen.onDeviceVersionChanged("1.2.4.0", false);
    save("finished.png");

    orbitrack::CAboutDlg about(&dialog);
    about.show();
    QApplication::processEvents();
    ok = about.grab().save(out + QLatin1String("about.png")) && ok;
  }
  // The failures, each from a transfer at 45 %, and the missing permission.
  using orbitrack::UpgradeFailureKind;
  const std::pair<const char*, UpgradeFailureKind> failures[] = {
      {"failed-refused.png", UpgradeFailureKind::refused},    {"failed-no-answer.png", UpgradeFailureKind::noAnswer},
      {"failed-gone.png", UpgradeFailureKind::receiverGone},  {"failed-not-back.png", UpgradeFailureKind::notBack},
      {"failed-file.png", UpgradeFailureKind::imageUnusable},
  };
  for (const auto& [name, code] : failures) {
    // A new window for each failure, so no state carries over from the previous picture.
    CTolvaneOrbitrackProFWUpgradeToolDlg dialog(orbitrack::testing::testPlatform(backend), folder.path());
    dialog.show();
    orbitrack::UpgradeScreen& screen = dialog.upgradeScreen();
    screen.onConnectionChanged(true, 0);
    screen.onDongleVersionChanged("2.0.0.1");
    screen.onLinkStateChanged(1);
    screen.onDeviceVersionChanged("1.2.3.0", false);
    screen.onUpgradeNow();
    screen.onProgress(45);
    orbitrack::UpgradeFailure failure{code, orbitrack::kTargetDevice};
    if (code == UpgradeFailureKind::imageUnusable) {
      // As the manager reports a file that changed after the scan.
      failure.file = folder.file("device.bin");
      failure.reason = "the file cannot be read";
    }
    screen.onUpgradeFailed(failure);
    QApplication::processEvents();
    ok = dialog.grab().save(out + QLatin1String(name)) && ok;
  }
  {
    // A receiver whose node this user may not open: the real manager finds it and is refused.
    orbitrack::uitest::EmptyBackend locked;
    // The interface and the refusal are set up before the window exists, so its first open attempt
    // already fails.
    locked.addInterface(orbitrack::testing::receiverInterface(
        "fake:vid_1209&pid_5b10#0", orbitrack::settings::kVendorId, orbitrack::settings::kProductId));
    locked.failOpensWith({orbitrack::OpenFailure::accessDenied, 13});
    CTolvaneOrbitrackProFWUpgradeToolDlg dialog(orbitrack::testing::testPlatform(locked), folder.path());
    dialog.show();
    QElapsedTimer waited;
    waited.start();
    // The refusal arrives through the event loop, so events are pumped until it shows, for five
    // seconds at most.
    while (dialog.upgradeScreen().openError().cause != orbitrack::OpenFailure::accessDenied &&
           waited.elapsed() < 5000) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QApplication::processEvents();
    ok = dialog.grab().save(out + QLatin1String("no-permission.png")) && ok;
  }
  return ok ? 0 : 1;
}
