// orbitrack-upgrade: the firmware upgrade window. --version prints what it was built for, --help
// how to start it.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/build_identity.h"
#include "core/os.h"
#include "ui/qt/upgrade_app.h"

namespace {

// Every line within 80 columns, the narrowest terminal there is.
constexpr const char* kUsage =
    "Usage: orbitrack-upgrade [--firmware-dir DIR]\n"
    "       orbitrack-upgrade --version\n"
    "\n"
    "Opens the window that finds the Orbitrack receiver, shows the firmware versions\n"
    "of the receiver and of the trackball beside those of the firmware files, and\n"
    "offers Upgrade Now when a version differs.\n"
    "\n"
    "Options:\n"
    "  --firmware-dir DIR   take the .bin firmware files from DIR only (default:\n"
    "                       the program's folder, then\n"
    "                       $XDG_DATA_HOME/orbitrack/firmware, then\n"
    "                       orbitrack/firmware under each of $XDG_DATA_DIRS: the\n"
    "                       first that holds a file for this model)\n"
    "  --version            print the version and the receiver IDs this build is for\n"
    "  -h, --help           show this text\n"
    "\n"
    "The window needs a graphical display; orbitrack-fwupdate works on a terminal.\n";

// --help anywhere but as the folder's name.
bool helpAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--firmware-dir") == 0) {
      ++i;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(orbitrack::buildIdentityText("orbitrack-upgrade").c_str(), stdout);
    return 0;
  }
  // Before the display is looked for: the help is asked for on a terminal, often without one.
  if (helpAsked(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Without a display the toolkit would abort; one plain line says what is missing.
  orbitrack::os::Environment environment;
  const std::string missing =
      orbitrack::missingDisplay(argc, argv, [&environment](const char* name) { return environment(name); });
  if (!missing.empty()) {
    std::fputs(orbitrack::noDisplayLine(missing).c_str(), stderr);
    return 1;
  }
  orbitrack::CTolvaneOrbitrackProFWUpgradeToolApp theApp(argc, argv);
  (void)theApp.initInstance();
  return 0;
}
