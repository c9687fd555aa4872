// orbitrack-soak: many plug-in cycles of the emulated receiver against the device manager (see
// soak_run.h). Exit code 0 when every cycle ended as it should and the process gave back what it
// took, 1 when a check failed, 2 for bad usage, 3 when a cycle hung (the watchdog's exit).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/device_firmware_helper.h"
#include "soak/soak_run.h"

namespace {

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: orbitrack-soak [--cycles N] [--umockdev] [--seed N] [--warm-up N]\n"
               "  --cycles N    cycles to run (default: $SOAK_CYCLES, else 200; 40 with --umockdev)\n"
               "  --umockdev    behind umockdev hidraw nodes instead of the emulator's socket;\n"
               "                run it as: umockdev-wrapper orbitrack-soak --umockdev\n"
               "  --seed N      seed of the order of the cycles and of the lost reports\n"
               "  --warm-up N   upgrade cycles before the first figures are taken (default 1)\n");
}

bool parseCount(const char* text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orbitrack::soak;
  Options options;
  options.log = stdout;
  long long cycles = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long long value = 0;
    const bool hasValue = i + 1 < argc && parseCount(argv[i + 1], value);
    if (arg == "--umockdev") {
      options.transport = Transport::umockdev;
    } else if ((arg == "--cycles" || arg == "--seed" || arg == "--warm-up") && hasValue) {
      ++i;
      if (arg == "--cycles") cycles = value;
      if (arg == "--seed") options.seed = static_cast<std::uint64_t>(value);
      if (arg == "--warm-up") options.warmUpCycles = static_cast<int>(value);
    } else if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "orbitrack-soak: bad argument '%s'\n", arg.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (cycles < 0) {
    if (const char* env = std::getenv("SOAK_CYCLES"); env != nullptr && *env != '\0') {
      if (!parseCount(env, cycles)) {
        std::fprintf(stderr, "orbitrack-soak: SOAK_CYCLES is not a count: '%s'\n", env);
        return 2;
      }
    } else {
      cycles = options.transport == Transport::umockdev ? 40 : 200;
    }
  }
  if (cycles < 1 || cycles > 1000000) {
    std::fprintf(stderr, "orbitrack-soak: the number of cycles must be 1 to 1000000\n");
    return 2;
  }
  options.cycles = static_cast<int>(cycles);
  if (options.transport == Transport::umockdev && !umockdevBuilt()) {
    std::fprintf(stderr, "orbitrack-soak: this build has no umockdev bridge\n");
    return 2;
  }

  // The image loader's line per image would bury the soak's own.
  orbitrack::setFirmwareDiagnostics(nullptr);
  const Report report = run(options);
  print(report, stdout);
  return report.passed() ? 0 : 1;
}
