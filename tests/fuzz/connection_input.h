#pragma once
// What a receiver sends, fuzzed: input reports of any length and content, handed to a connection
// through the reader's own steps, in a state a recorded exchange takes it to (idle, a status query
// in flight, each phase of a device and a dongle transfer), between send cycles and clock jumps.
// The fuzzer's bytes are enciphered with the build's key, so it explores the message fields rather
// than the cipher.
//
// The input: as FuzzOp in fuzz/connection_script.h describes it. Two targets run it: one through
// the whole exchange (connection_input), whose way to a transfer's checkpoint takes a send cycle
// and its enciphered report per request, and one that stops before the upgrade begins
// (connection_status), which reaches the status protocol's states in a few steps.
#include <cstddef>
#include <cstdint>

namespace orbitrack::fuzz {

enum class Reach { wholeExchange, beforeUpgrade };

// Runs one input; aborts, naming the invariant, when a check fails.
void runConnectionInput(const std::uint8_t* data, std::size_t size, Reach reach);

}  // namespace orbitrack::fuzz
