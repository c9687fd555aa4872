#include "ui/upgrade_app.h"

#include "app/window_log.h"
#include "core/os.h"
#include "transport/platform.h"
#include "ui/upgrade_dialog.h"

namespace orbitrack {

CTolvaneOrbitrackProFWUpgradeToolApp::CTolvaneOrbitrackProFWUpgradeToolApp(int& argc, char** argv)
    : application_(argc, argv) {
  QApplication::setApplicationName(QStringLiteral("orbitrack-upgrade"));
  // Without a folder for it the window runs without a log.
  os::Environment environment;
  (void)startWindowLog([&environment](const char* name) { return environment(name); });
  const QStringList arguments = QApplication::arguments();
  for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == QStringLiteral("--firmware-dir")) firmwareFolder_ = arguments[i + 1].toStdString();
  }
}

bool CTolvaneOrbitrackProFWUpgradeToolApp::initInstance() {
  CTolvaneOrbitrackProFWUpgradeToolDlg dialog(defaultPlatform(), firmwareFolder_);
  // The modal result is not used: the close button and the system's close both end the tool.
  (void)dialog.exec();
  return false;
}

}  // namespace orbitrack
