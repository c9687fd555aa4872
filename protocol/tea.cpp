/*
 * Enciphers and deciphers buffers in place, block by block. forEachBlock loads two words, runs the
 * block function passed as its template argument and stores the result; the buffer must hold
 * blocks * 8 bytes.
 */
#include "protocol/tea.h"

#include "core/byte_order.h"

namespace orbitrack::tea {
namespace {
constexpr std::uint32_t kDelta = 0x9E3779B9u;
constexpr int kCycles = 32;
using le::load32;
using le::store32;
}  // namespace

void encipherBlock(std::uint32_t v[2], const TeaKey& k) {
  std::uint32_t v0 = v[0], v1 = v[1], sum = 0;
  for (int i = 0; i < kCycles; ++i) {
    sum += kDelta;
    v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
    v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
  }
  v[0] = v0;
  v[1] = v1;
}

void decipherBlock(std::uint32_t v[2], const TeaKey& k) {
  // Starts from the sum enciphering ended with; the product wraps modulo 2^32 to 0xC6EF3720.
  std::uint32_t v0 = v[0], v1 = v[1], sum = kDelta * kCycles;
  for (int i = 0; i < kCycles; ++i) {
    // Enciphering changed v1 last, using the new v0, so v1 must be undone before v0.
    v1 -= ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    v0 -= ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
    sum -= kDelta;
  }
  v[0] = v0;
  v[1] = v1;
}

namespace {
template <void (*Op)(std::uint32_t*, const TeaKey&)>
void forEachBlock(std::uint8_t* data, std::size_t blocks, const TeaKey& key) {
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t* p = data + b * 8;
    std::uint32_t v[2] = {load32(p), load32(p + 4)};
    Op(v, key);
    store32(p, v[0]);
    store32(p + 4, v[1]);
  }
}
}  // namespace

void encipher(std::uint8_t* data, std::size_t blocks, const TeaKey& key) {
  forEachBlock<encipherBlock>(data, blocks, key);
}

void decipher(std::uint8_t* data, std::size_t blocks, const TeaKey& key) {
  forEachBlock<decipherBlock>(data, blocks, key);
}

}  // namespace orbitrack::tea
