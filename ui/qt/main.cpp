// orbitrack-upgrade: the firmware upgrade window. --version prints what it was built for.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/build_identity.h"
#include "core/os.h"
#include "ui/qt/upgrade_app.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(orbitrack::buildIdentityText("orbitrack-upgrade").c_str(), stdout);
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
