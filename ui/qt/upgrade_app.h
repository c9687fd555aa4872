#pragma once
// The application object: sets up the toolkit and runs the main window modally. Takes
// --firmware-dir DIR (after the toolkit's own arguments are gone).
#include <QApplication>

#include <functional>
#include <string>

namespace orbitrack {

// Why the window has no display to open on, found before the toolkit starts (which would abort):
// no platform named (QT_QPA_PLATFORM or -platform) and neither DISPLAY nor WAYLAND_DISPLAY set.
// Empty when a display may be there. `environment` returns null for an unset variable.
[[nodiscard]] std::string missingDisplay(int argc, char** argv,
                                         const std::function<const char*(const char*)>& environment);

// The one line the window prints when it has no display, with the cause.
[[nodiscard]] std::string noDisplayLine(const std::string& cause);

class CTolvaneOrbitrackProFWUpgradeToolApp {
 public:
  CTolvaneOrbitrackProFWUpgradeToolApp(int& argc, char** argv);

  // Runs the main window until it is closed. Returns false: there is no message loop after the
  // window, the program ends.
  bool initInstance();

 private:
  // While the toolkit starts: its messages are held back and a display it cannot connect to ends
  // the program with noDisplayLine() and exit code 1, instead of the toolkit's abort. Constructed
  // before application_; started() lets the held messages out.
  class DisplayStartGuard {
   public:
    DisplayStartGuard();
    void started();
  };

  DisplayStartGuard displayGuard_;
  QApplication application_;
  std::string firmwareFolder_;  // --firmware-dir; empty: the usual places
};

}  // namespace orbitrack
