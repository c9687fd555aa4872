// What arrives on the emulated receiver's link, fuzzed in memory: a stream of frames, length
// prefixes included, cut into frames front to back with decodeFrame as both readers cut it.
// emu_frame_socket sends the same streams through a socket to the readers themselves.
//
// The input: [mode u8][stream], as emu_frame_socket's (the mode is not used here).
//
// Checked: a frame that decodes encodes again to exactly its bytes; the one leniency, a REFUSED
// reason this side does not know, encodes as the frame it decoded to. Parsing stops at the first
// bad length or malformed body, as the readers do.
#include <cstdint>
#include <span>

#include "fuzz/emu_frame_parse.h"
#include "fuzz/fuzz_input.h"

using namespace orbitrack::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader in(data, size);
  (void)in.u8();
  (void)checkFrames(in.bytes(in.remaining()));
  return 0;
}
