#pragma once
// Reading a fuzz input front to back (missing bytes read as 0), and writing seeds in the same
// layout, so that seeds made by hand and the fuzzer's mutations mean the same thing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace orbitrack::fuzz {

class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool empty() const { return at_ >= size_; }
  [[nodiscard]] std::size_t remaining() const { return empty() ? 0 : size_ - at_; }
  std::uint8_t u8() { return empty() ? 0 : data_[at_++]; }
  std::uint16_t u16() {
    const std::uint16_t low = u8();
    return static_cast<std::uint16_t>(low | u8() << 8);
  }
  // Up to n bytes (fewer at the end of the input).
  std::span<const std::uint8_t> bytes(std::size_t n) {
    const std::size_t take = std::min(n, remaining());
    std::span<const std::uint8_t> out(data_ + at_, take);
    at_ += take;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class SeedWriter {
 public:
  SeedWriter& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  SeedWriter& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
  SeedWriter& bytes(std::span<const std::uint8_t> v) {
    bytes_.insert(bytes_.end(), v.begin(), v.end());
    return *this;
  }
  [[nodiscard]] const std::vector<std::uint8_t>& data() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Receives one seed: a short name (unique within its target) and its bytes.
using SeedSink = std::function<void(const std::string& name, std::span<const std::uint8_t> bytes)>;

}  // namespace orbitrack::fuzz
