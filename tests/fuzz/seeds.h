#pragma once
// The seed corpus of each fuzz target, made from valid inputs by the project's own code.
#include "fuzz/fuzz_input.h"

namespace orbitrack::fuzz {

void connectionInputSeeds(const SeedSink& sink);
void firmwareImageSeeds(const SeedSink& sink);
void reportDescriptorSeeds(const SeedSink& sink);
void emuFrameSeeds(const SeedSink& sink);
void emulatorRequestsSeeds(const SeedSink& sink);
void emulatorRequestSeeds(const SeedSink& sink);
void cliArgumentsSeeds(const SeedSink& sink);
void upgradeTransferSeeds(const SeedSink& sink);

}  // namespace orbitrack::fuzz
