#pragma once
// TEA (Wheeler and Needham): 64-bit blocks, 32 cycles, delta 0x9E3779B9, no chaining.
#include <cstddef>
#include <cstdint>

#include "core/device_types.h"
#include "protocol/messages.h"

namespace orbitrack::tea {

void encipherBlock(std::uint32_t v[2], const TeaKey& key);
void decipherBlock(std::uint32_t v[2], const TeaKey& key);

// Enciphers / deciphers `blocks` whole 8-byte blocks in place; each block is two little-endian words.
void encipher(std::uint8_t* data, std::size_t blocks, const TeaKey& key);
void decipher(std::uint8_t* data, std::size_t blocks, const TeaKey& key);

}  // namespace orbitrack::tea
