/*
 * Turns address text into a checked loopback endpoint or a socket path, and back into text.
 * parseEmulatorAddress looks for the scheme first and leaves the rest to parseTcpEndpoint; a value
 * without the scheme becomes a path, checked only for being empty. A refused value yields a phrase
 * without a subject, which the caller puts after the value.
 */
#include "transport/emulated/emulator_address.h"

#include <charconv>

#include "core/ascii.h"

namespace orbitrack::emu {

namespace {

constexpr std::string_view kTcpPrefix = "tcp:";
constexpr std::string_view kLoopbackNames = "127.0.0.1, [::1] or localhost";

}  // namespace

AddressParse<TcpEndpoint> parseTcpEndpoint(std::string_view text, bool portZeroAllowed) {
  // parseEmulatorAddress searches problems for the literal "HOST:PORT" in this text, so a change
  // of wording here must be made there too.
  const std::string wanted = std::string("HOST:PORT, with HOST ") + std::string(kLoopbackNames);
  // The port follows the last colon; an IPv6 host is in brackets, so its colons come before.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::nullopt, "which is not " + wanted};
  const std::string host = lowerAscii(std::string(text.substr(0, colon)));
  const std::string_view portText = text.substr(colon + 1);

  TcpEndpoint endpoint;
  if (host == "127.0.0.1") {
    endpoint.host = LoopbackHost::ipv4;
  } else if (host == "[::1]") {
    endpoint.host = LoopbackHost::ipv6;
  } else if (host == "localhost") {
    endpoint.host = LoopbackHost::localhost;
  } else if (host.empty()) {
    return {std::nullopt, "which names no host: it is not " + wanted};
  } else if (host.find(':') != std::string::npos && host.front() != '[') {
    // "::1:5000" ends up here: the split at the last colon leaves host "::1" and port "5000".
    return {std::nullopt, "whose IPv6 host " + host + " lacks the brackets it needs before a port, as in [::1]"};
  } else {
    return {std::nullopt, "whose host " + host + " is not a loopback address: the emulated receiver is reached on " +
                              "this machine only, as " + std::string(kLoopbackNames)};
  }

  unsigned long port = 0;
  const char* end = portText.data() + portText.size();
  // from_chars takes no sign or leading space and stops at the first non-digit, so "80x" fails on
  // stop != end. The wide type lets 65536 reach the range check instead of wrapping to 0.
  const auto [stop, error] = std::from_chars(portText.data(), end, port);
  const unsigned long lowest = portZeroAllowed ? 0 : 1;
  if (portText.empty() || error != std::errc{} || stop != end || port < lowest || port > 65535) {
    return {std::nullopt,
            "whose port " + std::string(portText) + " is not a number from " + std::to_string(lowest) + " to 65535"};
  }
  endpoint.port = static_cast<std::uint16_t>(port);
  return {endpoint, {}};
}

AddressParse<EmulatorAddress> parseEmulatorAddress(std::string_view value) {
  // The scheme is matched in any case, so that "TCP:..." is not taken for a file name.
  if (lowerAscii(std::string(value.substr(0, kTcpPrefix.size()))) == kTcpPrefix) {
    AddressParse<TcpEndpoint> endpoint = parseTcpEndpoint(value.substr(kTcpPrefix.size()), false);
    if (!endpoint.value) {
      // "which is not HOST:PORT" reads as "which is not tcp:HOST:PORT" for the whole value.
      std::string problem = std::move(endpoint.problem);
      // Only problems that quote the expected form are changed; one about a bad port passes
      // through as it is.
      if (const std::size_t at = problem.find("HOST:PORT"); at != std::string::npos) problem.insert(at, "tcp:");
      return {std::nullopt, std::move(problem)};
    }
    return {EmulatorAddress::tcpEndpoint(*endpoint.value), {}};
  }
  // A bare "tcp:" does not get this far: its empty rest has no colon and is refused above.
  if (value.empty()) return {std::nullopt, "which is empty"};
  return {EmulatorAddress::unixSocket(std::string(value)), {}};
}

std::string endpointText(const TcpEndpoint& endpoint) {
  const char* host = endpoint.host == LoopbackHost::ipv4   ? "127.0.0.1"
                     : endpoint.host == LoopbackHost::ipv6 ? "[::1]"
                                                           : "localhost";
  return std::string(host) + ":" + std::to_string(endpoint.port);
}

std::string addressText(const EmulatorAddress& address) {
  // Whether tcp is set decides the form, so unixPath is not read for an endpoint.
  return address.tcp ? std::string(kTcpPrefix) + endpointText(*address.tcp) : address.unixPath;
}

}  // namespace orbitrack::emu
