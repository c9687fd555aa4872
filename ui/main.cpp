// orbitrack-upgrade: the firmware upgrade window. --version prints what it was built for.
#include <cstdio>
#include <cstring>

#include "core/build_identity.h"
#include "ui/upgrade_app.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(orbitrack::buildIdentityText("orbitrack-upgrade").c_str(), stdout);
    return 0;
  }
  orbitrack::CTolvaneOrbitrackProFWUpgradeToolApp theApp(argc, argv);
  (void)theApp.initInstance();
  return 0;
}
