// ORBITRACK_EMULATOR's value and the emulator's --listen address: loopback hosts only, ports in
// range, everything else a Unix socket path. Runs on both systems.
#include <gtest/gtest.h>

#include "transport/emulated/emulator_address.h"

namespace orbitrack::emu {
namespace {

// Each row is parsed once and checked both ways: an accepted value must give the expected address
// and an empty reason, a refused one no address and a reason that holds the given words. Matching
// part of the reason leaves its other wording free to change.
TEST(EmulatorAddress, ValuesAreReadAsTheirKindOrRefusedWithTheReason) {
  // A row that expects std::nullopt must set problemHolds, because find() may not be given a null
  // pointer. Accepted rows leave it null and do not reach that call.
  struct Case {
    const char* value;
    std::optional<EmulatorAddress> expected;
    const char* problemHolds;  // for a refused value: words its reason contains
  };
  const auto tcp = [](LoopbackHost host, std::uint16_t port) {
    return std::optional(EmulatorAddress::tcpEndpoint({host, port}));
  };
  // The prefix tcp: at the very start decides the kind: tcp-socket lacks the colon and
  // /run/tcp:1:2 has it further in, so both are paths, while tcp: alone is a broken endpoint and
  // not a path.
  const std::vector<Case> cases = {
      // Good TCP forms; the scheme and localhost in any case.
      {"tcp:127.0.0.1:5000", tcp(LoopbackHost::ipv4, 5000), nullptr},
      {"tcp:[::1]:1", tcp(LoopbackHost::ipv6, 1), nullptr},
      {"tcp:localhost:65535", tcp(LoopbackHost::localhost, 65535), nullptr},
      {"TCP:LocalHost:41237", tcp(LoopbackHost::localhost, 41237), nullptr},
      // Hosts beyond this machine, or loopback spelt another way: never looked up, refused.
      {"tcp:10.0.0.5:5000", std::nullopt, "host 10.0.0.5 is not a loopback address"},
      {"tcp:example.com:5000", std::nullopt, "host example.com is not a loopback address"},
      {"tcp:0.0.0.0:5000", std::nullopt, "host 0.0.0.0 is not a loopback address"},
      {"tcp:127.0.0.2:5000", std::nullopt, "host 127.0.0.2 is not a loopback address"},
      {"tcp:::1:5000", std::nullopt, "IPv6 host ::1 lacks the brackets"},
      {"tcp:[::]:5000", std::nullopt, "host [::] is not a loopback address"},
      {"tcp:localhost.example.com:5000", std::nullopt, "is not a loopback address"},
      // Ports out of range or not a plain decimal number.
      {"tcp:127.0.0.1:0", std::nullopt, "port 0 is not a number from 1 to 65535"},
      {"tcp:127.0.0.1:65536", std::nullopt, "port 65536 is not"},
      {"tcp:127.0.0.1:-1", std::nullopt, "port -1 is not"},
      {"tcp:127.0.0.1:+80", std::nullopt, "port +80 is not"},
      {"tcp:127.0.0.1:80x", std::nullopt, "port 80x is not"},
      {"tcp:127.0.0.1: 80", std::nullopt, "port  80 is not"},
      {"tcp:127.0.0.1:", std::nullopt, "port  is not"},
      {"tcp:[::1]:99999999999999999999", std::nullopt, "is not a number from 1 to 65535"},
      // Malformed.
      {"tcp:127.0.0.1", std::nullopt, "which is not tcp:HOST:PORT"},
      {"tcp:", std::nullopt, "which is not tcp:HOST:PORT"},
      {"tcp::5000", std::nullopt, "which names no host"},
      {"", std::nullopt, "empty"},
      // Anything else is a Unix socket path, as given.
      {"/tmp/orbitrack-emu.sock", EmulatorAddress::unixSocket("/tmp/orbitrack-emu.sock"), nullptr},
      {"receiver.sock", EmulatorAddress::unixSocket("receiver.sock"), nullptr},
      {"tcp-socket", EmulatorAddress::unixSocket("tcp-socket"), nullptr},
      {"/run/tcp:1:2", EmulatorAddress::unixSocket("/run/tcp:1:2"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const AddressParse<EmulatorAddress> parsed = parseEmulatorAddress(c.value);
    EXPECT_EQ(parsed.value, c.expected);
    if (c.expected) {
      EXPECT_EQ(parsed.problem, "");
    } else {
      EXPECT_NE(parsed.problem.find(c.problemHolds), std::string::npos) << parsed.problem;
    }
  }
}

TEST(EmulatorAddress, ListeningTakesPortZeroAndLoopbackHostsOnly) {
  EXPECT_EQ(parseTcpEndpoint("127.0.0.1:0", true).value, (TcpEndpoint{LoopbackHost::ipv4, 0}));
  EXPECT_EQ(parseTcpEndpoint("[::1]:0", true).value, (TcpEndpoint{LoopbackHost::ipv6, 0}));
  EXPECT_EQ(parseTcpEndpoint("localhost:8080", true).value, (TcpEndpoint{LoopbackHost::localhost, 8080}));
  EXPECT_FALSE(parseTcpEndpoint("127.0.0.1:0", false).value);
  // Port 0 is allowed in these calls, so the words looked for in the reason show that the host,
  // not the port, caused the refusal.
  for (const char* beyond : {"0.0.0.0:0", "[::]:0", "192.168.1.20:5000", "example.com:0"}) {
    const AddressParse<TcpEndpoint> parsed = parseTcpEndpoint(beyond, true);
    EXPECT_FALSE(parsed.value) << beyond;
    EXPECT_NE(parsed.problem.find("is not a loopback address"), std::string::npos) << parsed.problem;
  }
}

TEST(EmulatorAddress, TextIsWhatOrbitrackEmulatorTakesBack) {
  for (const char* value : {"tcp:127.0.0.1:41237", "tcp:[::1]:1", "tcp:localhost:65535", "/tmp/x.sock"}) {
    const AddressParse<EmulatorAddress> parsed = parseEmulatorAddress(value);
    // Ends the test on a refused value, since the next lines dereference the optional.
    ASSERT_TRUE(parsed.value) << value;
    // Holds only for values already in the form addressText writes. The parsed endpoint keeps a
    // host kind and a port, not the spelling, so TCP:LocalHost:41237 would come back in lower
    // case.
    EXPECT_EQ(addressText(*parsed.value), value);
    EXPECT_EQ(parseEmulatorAddress(addressText(*parsed.value)).value, parsed.value);
  }
  EXPECT_EQ(endpointText({LoopbackHost::ipv6, 80}), "[::1]:80");
}

}  // namespace
}  // namespace orbitrack::emu
