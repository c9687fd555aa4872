#pragma once
// Where the emulated receiver is reached: ORBITRACK_EMULATOR's value, a Unix socket path or
// tcp:HOST:PORT on this machine's loopback interface, and the emulator's --listen ADDR:PORT.
// Only loopback hosts are taken, written as one of three names, and never looked up: neither the
// tool nor the emulator ever talks to another machine. Plain text, no sockets: both systems.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbitrack::emu {

enum class LoopbackHost {
  ipv4,       // 127.0.0.1
  ipv6,       // [::1]
  localhost,  // 127.0.0.1 first, then [::1]
};

struct TcpEndpoint {
  LoopbackHost host = LoopbackHost::ipv4;
  std::uint16_t port = 0;  // 0 only for listening: any free port

  friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// Exactly one of the two is set.
struct EmulatorAddress {
  std::string unixPath;
  std::optional<TcpEndpoint> tcp;

  [[nodiscard]] static EmulatorAddress unixSocket(std::string path) { return {std::move(path), std::nullopt}; }
  [[nodiscard]] static EmulatorAddress tcpEndpoint(TcpEndpoint endpoint) { return {{}, endpoint}; }
  friend bool operator==(const EmulatorAddress&, const EmulatorAddress&) = default;
};

// What a parse gave: the address, or nothing and why not, as words that follow the value
// ("whose port 0 is not ...").
template <typename T>
struct AddressParse {
  std::optional<T> value;
  std::string problem;
};

// "HOST:PORT" with HOST 127.0.0.1, [::1] or localhost (letters in any case) and PORT decimal,
// 1 to 65535, or 0 as well when portZeroAllowed.
[[nodiscard]] AddressParse<TcpEndpoint> parseTcpEndpoint(std::string_view text, bool portZeroAllowed);

// ORBITRACK_EMULATOR's value: "tcp:" and an endpoint as above (port 0 refused), or else a Unix
// socket path, taken as it is.
[[nodiscard]] AddressParse<EmulatorAddress> parseEmulatorAddress(std::string_view value);

// "127.0.0.1:5000", "[::1]:5000", "localhost:5000".
[[nodiscard]] std::string endpointText(const TcpEndpoint& endpoint);
// What ORBITRACK_EMULATOR takes for it: "tcp:" and endpointText, or the Unix path.
[[nodiscard]] std::string addressText(const EmulatorAddress& address);

}  // namespace orbitrack::emu
