#pragma once
// The application object on Windows: registers the common controls, starts the window's log and
// runs the main window modally. Takes --firmware-dir DIR.
#include <string>
#include <vector>

namespace orbitrack {

class CTolvaneOrbitrackProFWUpgradeToolApp {
 public:
  // `arguments`: the program's arguments after its name, UTF-8.
  explicit CTolvaneOrbitrackProFWUpgradeToolApp(const std::vector<std::string>& arguments);

  // Runs the main window until it is closed. Returns false: there is no message loop after the
  // window, the program ends. exitCode() says whether the window could be shown at all.
  bool initInstance();
  [[nodiscard]] int exitCode() const { return exitCode_; }
  [[nodiscard]] const std::string& firmwareFolder() const { return firmwareFolder_; }

 private:
  std::string firmwareFolder_;  // --firmware-dir; empty: the usual places
  int exitCode_ = 0;
};

}  // namespace orbitrack
