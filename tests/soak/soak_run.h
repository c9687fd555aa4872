#pragma once
// The soak run: the device manager, with its real threads and clock, against an emulated receiver
// that is plugged in and pulled out cycle after cycle. In each cycle the manager connects and reads
// both versions, then one kind of cycle follows (nothing, an upgrade, a refused upgrade, a receiver
// pulled out during the transfer, an upgrade with lost reports), then the receiver goes away. Every
// outcome is checked, and at the end the process must hold as many descriptors and threads as
// before the first cycle (and, without sanitizers, about as much memory); what the bench keeps by
// itself is left out of both counts by identity.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "soak/process_figures.h"

namespace orbitrack::soak {

enum class CycleKind { idle, upgrade, refused, unplugged, lossy };
inline constexpr int kCycleKindCount = 5;
[[nodiscard]] const char* kindName(CycleKind kind);

// The kind of every cycle: rounds that hold each kind once, each round a seeded shuffle of the
// one before, so every kind comes often and in ever other neighbourhoods, the same for a seed.
[[nodiscard]] std::vector<CycleKind> cycleOrder(int cycles, std::uint64_t seed);

enum class Transport {
  socket,    // the emulator served on a Unix socket, the tool on the emulated back end
  umockdev,  // hidapi's hidraw back end and udev behind umockdev nodes (under umockdev-wrapper)
};

struct Options {
  int cycles = 200;
  Transport transport = Transport::socket;
  // Cycles (upgrades) run before the "before" figures, so that memory the allocator keeps after
  // first use does not count as growth.
  int warmUpCycles = 1;
  int watchdogSeconds = 60;
  std::uint64_t seed = 0x50A4;
  std::FILE* log = nullptr;  // a line every few cycles; null: none
};

inline constexpr long kMemoryAllowanceKb = 2048;

struct Report {
  Transport transport = Transport::socket;
  int cyclesPlanned = 0;
  int cyclesDone = 0;  // cycles that ended as they should
  int warmUpCycles = 0;
  double wallSeconds = 0;  // the counted cycles only
  // Without what the bench keeps by itself (the umockdev test bed keeps every node it had, with
  // its worker thread and descriptors, until it is destroyed).
  ProcessFigures before;
  ProcessFigures after;
  bool memoryChecked = false;
  std::array<int, kCycleKindCount> kinds{};           // counted cycles that ended as they should, per kind
  std::array<double, kCycleKindCount> kindSeconds{};  // their time, per kind
  std::uint64_t reportsLost = 0;                      // output reports the loss fault swallowed
  std::string failure;                                // empty when every check passed

  [[nodiscard]] bool passed() const { return failure.empty(); }
  // The most the figures after the cycles done may reach: the descriptors and threads of before,
  // and kMemoryAllowanceKb more memory.
  [[nodiscard]] ProcessFigures allowedAfter() const;
};

// Whether this build can run Transport::umockdev (the umockdev bridge was built).
[[nodiscard]] bool umockdevBuilt();

[[nodiscard]] Report run(const Options& options);
void print(const Report& report, std::FILE* out);

}  // namespace orbitrack::soak
