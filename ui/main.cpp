// orbitrack-upgrade: the firmware upgrade window. It takes no arguments.
#include "ui/upgrade_app.h"

int main(int argc, char** argv) {
  orbitrack::CTolvaneOrbitrackProFWUpgradeToolApp theApp(argc, argv);
  (void)theApp.initInstance();
  return 0;
}
