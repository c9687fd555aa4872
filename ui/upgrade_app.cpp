#include "ui/upgrade_app.h"

#include "ui/upgrade_dialog.h"

namespace orbitrack {

CTolvaneOrbitrackProFWUpgradeToolApp::CTolvaneOrbitrackProFWUpgradeToolApp(int& argc, char** argv)
    : application_(argc, argv) {
  QApplication::setApplicationName(QStringLiteral("orbitrack-upgrade"));
}

bool CTolvaneOrbitrackProFWUpgradeToolApp::initInstance() {
  CTolvaneOrbitrackProFWUpgradeToolDlg dialog;
  // The modal result is not used: the close button and the system's close both end the tool.
  (void)dialog.exec();
  return false;
}

}  // namespace orbitrack
