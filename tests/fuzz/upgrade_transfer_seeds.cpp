// Seeds of upgrade_transfer: every checkpoint of every variant, with and without the device's
// image, continued by the right answers to the end; and a few that answer wrongly (a block
// status that misses packets, a refused commit, a wrong image sum) where the transfer must recover
// or fail, and one that answers every check with no packet until the transfer gives up.
#include <string>

#include "fuzz/seeds.h"
#include "fuzz/upgrade_transfer.h"

namespace orbitrack::fuzz {

using namespace orbitrack::fuzz::transfer;

namespace {

void rightToTheEnd(SeedWriter& seed) {
  for (int i = 0; i < 20; ++i) seed.u8(static_cast<std::uint8_t>(Op::right));
}

}  // namespace

void upgradeTransferSeeds(const SeedSink& sink) {
  for (std::uint8_t variant = 0; variant < 3; ++variant) {
    for (std::uint8_t device = 0; device < 2; ++device) {
      for (std::uint8_t target = 0; target <= device; ++target) {
        for (std::uint8_t phase = 0; phase < 6; ++phase) {
          for (std::uint8_t block = 0; block < (phase == 2 || phase == 3 ? 2 : 1); ++block) {
            SeedWriter seed;
            seed.u8(variant).u8(device).u8(target).u8(phase).u8(block);
            rightToTheEnd(seed);
            sink("v" + std::to_string(variant) + (device != 0 ? "-both-" : "-dongle-") +
                     (target != 0 ? "device-" : "dongle-") + std::to_string(phase) + "-" + std::to_string(block),
                 seed.data());
          }
        }
      }
    }
  }
  // Wrong answers where they matter: a status with no packets and a wrong sum, a refused commit,
  // a wrong image sum.
  const struct {
    const char* name;
    std::uint8_t phase;
    std::uint8_t kind;
  } wrong[] = {{"missing-packets", 2, 1}, {"refused-commit", 3, 2}, {"wrong-total", 4, 3}};
  for (const auto& w : wrong) {
    SeedWriter seed;
    seed.u8(0).u8(1).u8(1).u8(w.phase).u8(0);
    seed.u8(static_cast<std::uint8_t>(Op::answer)).u8(1).u8(w.kind).u8(4).u8(0).u8(0).u8(0).u8(0);
    rightToTheEnd(seed);
    sink(w.name, seed.data());
  }
  // A target that never takes a block: block statuses with no packet, each answering the check
  // behind the packets sent again, until the transfer gives up.
  SeedWriter limit;
  limit.u8(0).u8(1).u8(1).u8(2).u8(0);
  for (int i = 0; i < 34; ++i) limit.u8(static_cast<std::uint8_t>(Op::answer)).u8(3).u8(1).u8(0);
  rightToTheEnd(limit);
  sink("resend-limit", limit.data());
}

}  // namespace orbitrack::fuzz
