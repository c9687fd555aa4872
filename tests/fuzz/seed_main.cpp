// orbitrack-fuzz-seeds DIR: writes every fuzz target's seed corpus into DIR/<target>/.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/seeds.h"

namespace {

// Ties a fuzz target to the function that makes its seeds; two rows may share a function, and each
// then gets its own copy of the files.
struct SeedTable {
  // Also the name of the target's folder under DIR.
  const char* target;
  void (*make)(const orbitrack::fuzz::SeedSink&);
};

// One row per fuzz target, named as in CMakeLists.txt.
constexpr SeedTable kTargets[] = {
    {"connection_input", orbitrack::fuzz::connectionInputSeeds},
    {"connection_status", orbitrack::fuzz::connectionInputSeeds},  // the same inputs, before the upgrade
    {"upgrade_transfer", orbitrack::fuzz::upgradeTransferSeeds},
    {"firmware_image", orbitrack::fuzz::firmwareImageSeeds},
    {"firmware_files", orbitrack::fuzz::firmwareImageSeeds},  // the same files, read from disk
    {"report_descriptor", orbitrack::fuzz::reportDescriptorSeeds},
    {"emu_frame", orbitrack::fuzz::emuFrameSeeds},
    {"emu_frame_socket", orbitrack::fuzz::emuFrameSeeds},  // the same streams, through a socket
    {"emulator_requests", orbitrack::fuzz::emulatorRequestsSeeds},
    {"emulator_request", orbitrack::fuzz::emulatorRequestSeeds},
    {"cli_arguments", orbitrack::fuzz::cliArgumentsSeeds},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orbitrack-fuzz-seeds DIR\n");
    return 1;
  }
  const std::filesystem::path root(argv[1]);
  // A failure only clears this flag, so the remaining targets are still written and one run
  // reports on them too.
  bool ok = true;
  for (const auto& row : kTargets) {
    const std::filesystem::path folder = root / row.target;
    std::error_code error;
    // Emptied first, so that a seed since renamed or dropped does not linger; anything else kept
    // in the folder goes too.
    std::filesystem::remove_all(folder, error);
    // The error is not looked at here: without the folder, opening each seed below fails and
    // clears ok.
    std::filesystem::create_directories(folder, error);
    int written = 0;
    row.make([&](const std::string& name, std::span<const std::uint8_t> bytes) {
      std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!out) {
        std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
        ok = false;
      }
      // Counts the seeds handed over, including one that could not be written.
      ++written;
    });
    std::printf("%-24s %d seeds\n", row.target, written);
    // A maker that hands over nothing fails the run, though no write failed.
    if (written == 0) ok = false;
  }
  return ok ? 0 : 1;
}
