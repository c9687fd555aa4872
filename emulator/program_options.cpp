#include "emulator/program_options.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstdlib>

namespace orbitrack::emu {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

template <typename T>
std::optional<T> parseNumber(std::string_view text, int base = 10) {
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parseProbability(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size() || !(value >= 0.0 && value <= 1.0)) return std::nullopt;
  return value;
}

std::optional<std::vector<InterfaceConfig>> parseInterfaces(std::string_view text) {
  std::vector<InterfaceConfig> list;
  for (std::string_view page : split(text, ',')) {
    const auto value = parseNumber<std::uint16_t>(page, 16);
    if (!value) return std::nullopt;
    InterfaceConfig ic;
    ic.usagePage = *value;
    list.push_back(ic);
  }
  return list;
}

}  // namespace

std::optional<std::array<int, 4>> parseVersion(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  std::array<int, 4> version{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto value = parseNumber<int>(parts[i]);
    if (!value || *value < 0 || *value > 255) return std::nullopt;
    version[i] = *value;
  }
  return version;
}

std::optional<FirmwareTarget> parseTarget(std::string_view text) {
  if (text == "device" || text == "trackball") return kTargetDevice;
  if (text == "dongle") return kTargetDongle;
  return std::nullopt;
}

std::optional<BlockRef> parseBlockRef(std::string_view text) {
  const auto parts = split(text, ':');
  if (parts.size() != 2) return std::nullopt;
  const auto target = parseTarget(parts[0]);
  const auto block = parseNumber<int>(parts[1]);
  if (!target || !block || *block < 0) return std::nullopt;
  return BlockRef{*target, *block};
}

std::optional<PacketRef> parsePacketRef(std::string_view text) {
  const auto parts = split(text, ':');
  if (parts.size() != 3) return std::nullopt;
  const auto target = parseTarget(parts[0]);
  const auto block = parseNumber<int>(parts[1]);
  const auto packet = parseNumber<int>(parts[2]);
  if (!target || !block || !packet || *block < 0 || *packet < 0) return std::nullopt;
  return PacketRef{*target, *block, *packet};
}

std::optional<SilenceRule> parseSilenceRule(std::string_view text) {
  SilenceRule rule;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    const auto target = parseTarget(text.substr(0, colon));
    if (!target) return std::nullopt;
    rule.target = target;
    text.remove_prefix(colon + 1);
  }
  const auto kind = parseRequestKind(text);
  if (!kind || *kind == RequestKind::unknown) return std::nullopt;
  if (rule.target && !isUpgradeRequest(*kind)) return std::nullopt;
  rule.kind = *kind;
  return rule;
}

std::optional<TeaKey> parseKey(std::string_view text) {
  const auto parts = split(text, ',');
  if (parts.size() != 4) return std::nullopt;
  TeaKey key{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto word = parseNumber<std::uint32_t>(parts[i], 16);
    if (!word) return std::nullopt;
    key[i] = *word;
  }
  return key;
}

std::string runUsage() {
  return R"(Usage: orbitrack-receiver-emu --socket PATH | --listen ADDR:PORT [options]
       orbitrack-receiver-emu make-firmware --out FILE --target device|dongle --version a.b.c.d --size N [--seed S]

Plays the receiver (dongle) and the trackball behind it, and serves their HID interfaces on the Unix
socket PATH, on a TCP port of this machine's loopback interface, or on both. Run the tool with
ORBITRACK_EMULATOR=PATH or ORBITRACK_EMULATOR=tcp:ADDR:PORT to talk to it. Ends on SIGINT or SIGTERM.

General:
  --socket PATH              Unix socket to listen on (a stale socket file is replaced)
  --listen ADDR:PORT         TCP port to listen on, for programs that cannot use a Unix socket
                             (the Windows build under Wine); ADDR is 127.0.0.1, [::1] or localhost,
                             never another: the emulator serves this machine only. Port 0 takes a
                             free port. Prints "listening on tcp:ADDR:PORT", the value for
                             ORBITRACK_EMULATOR, on a line of its own before serving.
                             --socket, --listen or both are required
  --verbose                  print every request, answer and event in plain words
  --save-images DIR          on exit, write what each target received to DIR/receiver<N>-<target>.bin
  --receivers N              number of identical receivers plugged in (default 1)
  --help                     this text
  --version                  the version and the receiver IDs this build answers to

Receiver:
  --interfaces P,P,...       usage pages of the receiver's interfaces in hex (default fffc);
                             fffc, fffd and fffe speak the protocol, any other page is silent
  --vendor-id HEX            USB vendor ID (default: the build's)
  --product-id HEX           USB product ID (default: the build's)
  --key K0,K1,K2,K3          report key as four hex words (default: the build's; a different key
                             makes the receiver deaf to the tool)
  --dongle-version a.b.c.d   dongle firmware version at start (default 1.0.0.1)
  --device-version a.b.c.d   trackball firmware version at start (default 1.2.3.1)
  --new-dongle-fourth N      fourth version number the dongle reports after an upgrade (default:
                             the image's own, as make-firmware records it in the body, else 1);
                             the first three come from the transferred image
  --new-device-fourth N      the same for the trackball
  --link-down                the trackball is not linked at start
  --restart-ms N             dongle off the bus for N ms after its finish command (default 1500)
  --device-restart-ms N      trackball link down for N ms after its finish command (default 500)

Faults (T is device or dongle, K a block index, I a packet index):
  --seed S                   seed of every random fault (default 1; receiver n uses S + n)
  --loss P                   lose this share of output reports, 0 to 1
  --drop-packet T:K:I        lose packet I of block K the first time it arrives (repeatable)
  --corrupt-packet T:K:I     damage packet I of block K the first time it arrives (repeatable)
  --refuse-commit T:K        refuse the commit of block K once (repeatable)
  --silent [T:]KIND          never answer requests of KIND (repeatable); KIND is one of
                             link-state, dongle-version, device-version, device-preamble,
                             dongle-finish, device-finish, start, block-check, commit, image-end,
                             verdict; T limits an upgrade kind to one channel
  --unplug-after T:K         pull the receiver out after the commit of block K
  --replug-ms N              plug it in again N ms after that unplug (default: stays out)
  --latency-ms N             deliver every answer N ms late
  --refuse-open REASON       refuse every open of the receiver: access-denied (as a hidraw node
                             without the udev rule) or busy
  --duplicate P              send an answer twice with probability P
  --late P                   send an answer once more later with probability P
  --late-ms N                how much later (default 300)
  --unknown P                precede an answer by a message of an unknown type with probability P
  --flap-ms N                toggle the trackball link every N ms
)";
}

std::string makeFirmwareUsage() {
  return R"(Usage: orbitrack-receiver-emu make-firmware --out FILE --target device|dongle --version a.b.c.d --size N [--seed S]

Writes a firmware file the tool accepts: the 32-byte header (model code 784213) and a body of N
bytes made from seed S (default 1). When N is 8 or more, the body's last 8 bytes record the version,
and the emulated target that installs it reports those four numbers.
)";
}

std::optional<std::string> parseRunOptions(const std::vector<std::string>& args, RunOptions& out) {
  ReceiverConfig& rc = out.receiver;
  Faults& f = rc.faults;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") {
      out.help = true;
      continue;
    }
    if (name == "--verbose" || name == "-v") {
      out.verbose = true;
      continue;
    }
    if (name == "--link-down") {
      rc.linkUp = false;
      continue;
    }
    static const char* const kValueOptions[] = {
        "--socket",       "--listen",         "--save-images",    "--receivers",     "--interfaces",     "--vendor-id",
        "--product-id",   "--key",            "--dongle-version", "--device-version", "--new-dongle-fourth",
        "--new-device-fourth", "--restart-ms", "--device-restart-ms", "--seed",       "--loss",
        "--drop-packet",  "--corrupt-packet", "--refuse-commit", "--silent",         "--unplug-after",
        "--replug-ms",    "--latency-ms",     "--duplicate",     "--late",           "--late-ms",
        "--unknown",      "--flap-ms",        "--refuse-open"};
    if (std::find(std::begin(kValueOptions), std::end(kValueOptions), name) == std::end(kValueOptions)) {
      return "unknown option " + name + " (see --help)";
    }
    if (i + 1 >= args.size()) return "option " + name + " needs a value (see --help)";
    const std::string& value = args[++i];
    std::string bad = "bad value for " + name + ": " + (name == "--key" ? std::string("(not shown)") : value);

    const auto count = [&](int& target, int minimum) -> bool {
      const auto n = parseNumber<int>(value);
      if (!n || *n < minimum) return false;
      target = *n;
      return true;
    };
    const auto probability = [&](double& target) -> bool {
      const auto p = parseProbability(value);
      if (!p) return false;
      target = *p;
      return true;
    };

    bool ok = true;
    if (name == "--socket") {
      out.socketPath = value;
      ok = !value.empty();
    } else if (name == "--listen") {
      AddressParse<TcpEndpoint> endpoint = parseTcpEndpoint(value, true);
      ok = endpoint.value.has_value();
      if (ok) out.listen = endpoint.value;
      else bad = "cannot listen on " + value + ", " + endpoint.problem + " (see --help)";
    } else if (name == "--save-images") {
      out.saveImagesDir = value;
      ok = !value.empty();
    } else if (name == "--receivers") {
      ok = count(out.receivers, 1);
    } else if (name == "--interfaces") {
      const auto list = parseInterfaces(value);
      ok = list.has_value() && !list->empty();
      if (ok) rc.interfaces = *list;
    } else if (name == "--vendor-id" || name == "--product-id") {
      const auto id = parseNumber<std::uint16_t>(value, 16);
      ok = id.has_value();
      if (ok) (name == "--vendor-id" ? rc.vendorId : rc.productId) = *id;
    } else if (name == "--key") {
      const auto key = parseKey(value);
      ok = key.has_value();
      if (ok) rc.key = *key;
    } else if (name == "--dongle-version" || name == "--device-version") {
      const auto v = parseVersion(value);
      ok = v.has_value();
      if (ok) {
        (name == "--dongle-version" ? rc.dongleVersion : rc.deviceVersion) =
            makeVersionBlock((*v)[0], (*v)[1], (*v)[2], (*v)[3]);
      }
    } else if (name == "--new-dongle-fourth" || name == "--new-device-fourth") {
      int fourth = 0;
      ok = count(fourth, 0) && fourth <= 255;
      if (ok) (name == "--new-dongle-fourth" ? rc.newDongleFourth : rc.newDeviceFourth) = fourth;
    } else if (name == "--restart-ms") {
      ok = count(rc.restartDelayMs, 0);
    } else if (name == "--device-restart-ms") {
      ok = count(rc.deviceRestartMs, 0);
    } else if (name == "--seed") {
      const auto seed = parseNumber<std::uint64_t>(value);
      ok = seed.has_value();
      if (ok) rc.seed = *seed;
    } else if (name == "--loss") {
      ok = probability(f.lossProbability);
    } else if (name == "--drop-packet" || name == "--corrupt-packet") {
      const auto ref = parsePacketRef(value);
      ok = ref.has_value();
      if (ok) (name == "--drop-packet" ? f.dropPackets : f.corruptPackets).push_back(*ref);
    } else if (name == "--refuse-commit") {
      const auto ref = parseBlockRef(value);
      ok = ref.has_value();
      if (ok) f.refuseCommits.push_back(*ref);
    } else if (name == "--silent") {
      const auto rule = parseSilenceRule(value);
      ok = rule.has_value();
      if (ok) f.silent.push_back(*rule);
    } else if (name == "--unplug-after") {
      const auto ref = parseBlockRef(value);
      ok = ref.has_value();
      if (ok) f.unplugAfterCommit = *ref;
    } else if (name == "--replug-ms") {
      ok = count(f.replugAfterMs, 0);
    } else if (name == "--latency-ms") {
      ok = count(f.latencyMs, 0);
    } else if (name == "--duplicate") {
      ok = probability(f.duplicateProbability);
    } else if (name == "--late") {
      ok = probability(f.lateProbability);
    } else if (name == "--late-ms") {
      ok = count(f.lateDelayMs, 0);
    } else if (name == "--unknown") {
      ok = probability(f.unknownMessageProbability);
    } else if (name == "--flap-ms") {
      ok = count(f.linkFlapMs, 1);
    } else if (name == "--refuse-open") {
      ok = value == "access-denied" || value == "busy";
      if (ok) f.refuseOpen = value == "busy" ? OpenFailure::busy : OpenFailure::accessDenied;
    }
    if (!ok) return bad;
  }
  if (!out.help && out.socketPath.empty() && !out.listen) {
    return std::string("--socket PATH or --listen ADDR:PORT is required (see --help)");
  }
  return std::nullopt;
}

std::optional<std::string> parseMakeFirmwareOptions(const std::vector<std::string>& args, MakeFirmwareOptions& out) {
  bool haveTarget = false;
  bool haveVersion = false;
  bool haveSize = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") {
      out.help = true;
      continue;
    }
    if (name != "--out" && name != "--target" && name != "--version" && name != "--size" && name != "--seed") {
      return "unknown option " + name + " (see --help)";
    }
    if (i + 1 >= args.size()) return "option " + name + " needs a value (see --help)";
    const std::string& value = args[++i];
    bool ok = true;
    if (name == "--out") {
      out.out = value;
      ok = !value.empty();
    } else if (name == "--target") {
      const auto target = parseTarget(value);
      ok = haveTarget = target.has_value();
      if (ok) out.target = *target;
    } else if (name == "--version") {
      const auto version = parseVersion(value);
      ok = haveVersion = version.has_value();
      if (ok) out.version = *version;
    } else if (name == "--size") {
      const auto size = parseNumber<std::size_t>(value);
      ok = haveSize = size.has_value() && *size <= 0x7FFFFFFF;
      if (ok) out.size = *size;
    } else if (name == "--seed") {
      const auto seed = parseNumber<std::uint32_t>(value);
      ok = seed.has_value();
      if (ok) out.seed = *seed;
    }
    if (!ok) return "bad value for " + name + ": " + value;
  }
  if (out.help) return std::nullopt;
  if (out.out.empty() || !haveTarget || !haveVersion || !haveSize) {
    return std::string("make-firmware needs --out, --target, --version and --size (see --help)");
  }
  return std::nullopt;
}

}  // namespace orbitrack::emu
