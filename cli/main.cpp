#include <cstdio>
#include <string>
#include <vector>

#include "cli/fwupdate.h"
#include "core/build_identity.h"
#include "core/os.h"

int main(int argc, char** argv) {
  using namespace orbitrack;
  os::useUtf8Console();
  const std::vector<std::string> args = os::programArguments(argc, argv);
  cli::Options options;
  std::string error;
  if (!cli::parseOptions(args, options, error)) {
    // The mistake and where to learn more: the whole help would push the mistake off the screen.
    std::fprintf(stderr, "orbitrack-fwupdate: %s\nTry --help.\n", error.c_str());
    return cli::kUsage;
  }
  if (options.help) {
    std::fputs(cli::usageText().c_str(), stdout);
    return cli::kOk;
  }
  if (options.version) {
    std::fputs(buildIdentityText("orbitrack-fwupdate").c_str(), stdout);
    return cli::kOk;
  }
  const int code = cli::run(options, defaultPlatform(), stdout, stderr);
  std::fflush(stdout);
  // The device manager's threads are stopped by run(); nothing is left to wait for.
  return code;
}
