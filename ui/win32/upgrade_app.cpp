#include "ui/win32/upgrade_app.h"

#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <string>

#include "app/window_log.h"
#include "core/os.h"
#include "core/support_log.h"
#include "transport/platform.h"
#include "ui/win32/upgrade_dialog.h"

namespace orbitrack {

CTolvaneOrbitrackProFWUpgradeToolApp::CTolvaneOrbitrackProFWUpgradeToolApp(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--firmware-dir") firmwareFolder_ = arguments[i + 1];
  }
}

bool CTolvaneOrbitrackProFWUpgradeToolApp::initInstance() {
  // The Windows 95 set of common controls, which holds the progress bar.
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_WIN95_CLASSES;
  ::InitCommonControlsEx(&controls);
  // Without a folder for it the window runs without a log.
  os::Environment environment;
  (void)startWindowLog([&environment](const char* name) { return environment(name); });

  CTolvaneOrbitrackProFWUpgradeToolDlg dialog(defaultPlatform(), firmwareFolder_);
  if (!dialog.create()) {
    const unsigned long error = ::GetLastError();
    supportlog::log("the window could not be created (error %lu)", error);
    std::fprintf(stderr, "orbitrack-upgrade: the window could not be created (error %lu)\n", error);
    exitCode_ = 1;
    return false;
  }
  // The modal result is not used: the close button and the system's close both end the tool.
  dialog.runModal();
  return false;
}

}  // namespace orbitrack
