// orbitrack-upgrade.exe: the firmware upgrade window on Windows. --version prints what it was
// built for.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/build_identity.h"
#include "core/os.h"
#include "ui/win32/upgrade_app.h"

namespace {

// The arguments after the program's name, UTF-8, from the UTF-16 command line.
std::vector<std::string> arguments() {
  std::vector<std::string> result;
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (list == nullptr) return result;
  for (int i = 1; i < count; ++i) result.push_back(orbitrack::os::utf8FromUtf16(list[i]));
  ::LocalFree(list);
  return result;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::vector<std::string> args = arguments();
  if (args.size() == 1 && args[0] == "--version") {
    std::fputs(orbitrack::buildIdentityText("orbitrack-upgrade").c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  orbitrack::CTolvaneOrbitrackProFWUpgradeToolApp theApp(args);
  (void)theApp.initInstance();
  return theApp.exitCode();
}
