#pragma once
// Command line of orbitrack-receiver-emu: running the emulator, and writing a firmware file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulator.h"
#include "transport/emulated/emulator_address.h"

namespace orbitrack::emu {

struct RunOptions {
  std::string socketPath;             // empty: no Unix socket
  std::optional<TcpEndpoint> listen;  // none: no TCP port
  bool verbose = false;
  bool background = false;    // return once listening, serving on in a process of its own
  std::string saveImagesDir;  // empty: images are not written
  int receivers = 1;
  ReceiverConfig receiver;  // every receiver gets this, with seed + its index
  bool help = false;
};

struct MakeFirmwareOptions {
  std::string out;
  FirmwareTarget target = kTargetDevice;
  std::array<int, 4> version{};
  std::size_t size = 0;
  std::uint32_t seed = 1;
  bool help = false;
};

// Each returns an error message, or nothing when the arguments (program name and subcommand
// excluded) were understood.
[[nodiscard]] std::optional<std::string> parseRunOptions(const std::vector<std::string>& args, RunOptions& out);
[[nodiscard]] std::optional<std::string> parseMakeFirmwareOptions(const std::vector<std::string>& args,
                                                                  MakeFirmwareOptions& out);

[[nodiscard]] std::string runUsage();
[[nodiscard]] std::string makeFirmwareUsage();

// Pieces of the option syntax.
[[nodiscard]] std::optional<std::array<int, 4>> parseVersion(std::string_view text);  // "a.b.c.d", 0..255
[[nodiscard]] std::optional<FirmwareTarget> parseTarget(std::string_view text);       // device | dongle
[[nodiscard]] std::optional<BlockRef> parseBlockRef(std::string_view text);           // T:K
[[nodiscard]] std::optional<PacketRef> parsePacketRef(std::string_view text);         // T:K:I
[[nodiscard]] std::optional<SilenceRule> parseSilenceRule(std::string_view text);     // [T:]KIND
[[nodiscard]] std::optional<TeaKey> parseKey(std::string_view text);                  // k0,k1,k2,k3 (hex)

}  // namespace orbitrack::emu
