#include "ui/upgrade_app.h"

#include <cstdlib>

#include "app/window_log.h"
#include "transport/platform.h"
#include "ui/upgrade_dialog.h"

namespace orbitrack {

CTolvaneOrbitrackProFWUpgradeToolApp::CTolvaneOrbitrackProFWUpgradeToolApp(int& argc, char** argv)
    : application_(argc, argv) {
  QApplication::setApplicationName(QStringLiteral("orbitrack-upgrade"));
  // Without a folder for it the window runs without a log.
  (void)startWindowLog(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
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
