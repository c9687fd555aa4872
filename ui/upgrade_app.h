#pragma once
// The application object: sets up the toolkit and runs the main window modally. Takes
// --firmware-dir DIR (after the toolkit's own arguments are gone).
#include <QApplication>

#include <string>

namespace orbitrack {

class CTolvaneOrbitrackProFWUpgradeToolApp {
 public:
  CTolvaneOrbitrackProFWUpgradeToolApp(int& argc, char** argv);

  // Runs the main window until it is closed. Returns false: there is no message loop after the
  // window, the program ends.
  bool initInstance();

 private:
  QApplication application_;
  std::string firmwareFolder_;  // --firmware-dir; empty: the usual places
};

}  // namespace orbitrack
