/*
 * Turns the command lines of the emulator and of its make-firmware command into option structs,
 * and holds the usage text of both. Small parsers turn one piece of text into a number, version,
 * target, fault reference or key, and give nothing when any part of it is wrong. Each command
 * registers its options in an OptionTable, which binds a name to a function that checks a value
 * and stores it through a reference into the caller's struct. Nothing is stored until the table's
 * parse() runs; the rules that span several options are checked after it. Both entry points return
 * the error text, or none on success, and after an error the struct may be partly filled.
 */
#include "emulator/program_options.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>

#include <CLI/CLI.hpp>

namespace orbitrack::emu {

namespace {

// The parts are views into `text`, so they live no longer than the caller's string. Empty parts
// are kept: "a,,b" gives three parts and an empty text gives one empty part, so the result is
// never empty and callers can catch a missing field by count or by a failed parse.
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

// The whole text must be one number that fits T: from_chars skips no white space, takes no plus
// sign and reports overflow as an error. A minus sign passes for a signed T, so callers that need
// a range check it themselves.
template <typename T>
std::optional<T> parseNumber(std::string_view text, int base = 10) {
  // from_chars does not know the 0x prefix, so it is taken off first. A bare "0x" leaves an empty
  // text, which is refused below.
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The end check refuses trailing characters: "12x" parses as 12 but stops one character early.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parseProbability(std::string_view text) {
  // strtod needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The range is written as a negated "inside" test so that NaN, which strtod accepts as a word
  // and which fails every comparison, is refused too.
  if (copy.empty() || end != copy.c_str() + copy.size() || !(value >= 0.0 && value <= 1.0)) return std::nullopt;
  return value;
}

// One bad page refuses the whole list. An empty text or a trailing comma yields an empty part and
// so fails as well.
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

// Both "device" and "trackball" name the same target. The match is exact, so capitals are refused.
std::optional<FirmwareTarget> parseTarget(std::string_view text) {
  if (text == "device" || text == "trackball") return kTargetDevice;
  if (text == "dongle") return kTargetDongle;
  return std::nullopt;
}

// Reads T:K, as in "dongle:3" for block 3 of the dongle. Only negative indexes are refused here;
// no upper limit is checked, because the image size is not known at this point.
std::optional<BlockRef> parseBlockRef(std::string_view text) {
  const auto parts = split(text, ':');
  if (parts.size() != 2) return std::nullopt;
  const auto target = parseTarget(parts[0]);
  const auto block = parseNumber<int>(parts[1]);
  if (!target || !block || *block < 0) return std::nullopt;
  return BlockRef{*target, *block};
}

// Reads T:K:I, as in "device:2:5" for packet 5 of block 2. The tests on the values come after the
// tests for their presence, and that order must stay, as they dereference the optionals.
std::optional<PacketRef> parsePacketRef(std::string_view text) {
  const auto parts = split(text, ':');
  if (parts.size() != 3) return std::nullopt;
  const auto target = parseTarget(parts[0]);
  const auto block = parseNumber<int>(parts[1]);
  const auto packet = parseNumber<int>(parts[2]);
  if (!target || !block || !packet || *block < 0 || *packet < 0) return std::nullopt;
  return PacketRef{*target, *block, *packet};
}

// Reads [T:]KIND. With "dongle:start" the part before the first colon becomes the target and
// "start" is left as the kind; without a colon the rule's target is not touched.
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
  // A text that maps to RequestKind::unknown is refused too, so no rule can be made for that kind.
  if (!kind || *kind == RequestKind::unknown) return std::nullopt;
  // A target only narrows the upgrade requests, so a prefix before any other kind is an error
  // rather than being silently ignored.
  if (rule.target && !isUpgradeRequest(*kind)) return std::nullopt;
  rule.kind = *kind;
  return rule;
}

// Four hex words of at most 32 bits each, with or without 0x. Their order in the text is their
// order in the key.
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

namespace {

// The usage pages that speak the protocol, as the variant table has them: "fffc, fffd and fffe".
std::string protocolUsagePages() {
  std::string text;
  for (std::size_t i = 0; i < kProtocolVariants.size(); ++i) {
    char page[8];
    std::snprintf(page, sizeof page, "%04x", static_cast<unsigned>(kProtocolVariants[i].usagePage));
    // The first test wins, so a table of one entry gets no separator. With three entries the
    // separators are nothing, ", " and " and ".
    text += i == 0 ? "" : i + 1 == kProtocolVariants.size() ? " and " : ", ";
    text += page;
  }
  return text;
}

}  // namespace

// Every line within 80 columns, the narrowest terminal there is.
std::string runUsage() {
  // The default page comes from a default InterfaceConfig and the protocol pages from the variant
  // table, so the help follows both. The other defaults in the text are typed by hand and must be
  // changed together with the values they describe. The inserted pages also count towards the
  // width of their line.
  char defaultPage[8];
  std::snprintf(defaultPage, sizeof defaultPage, "%04x", static_cast<unsigned>(InterfaceConfig{}.usagePage));
  return std::string(R"(Usage: orbitrack-receiver-emu --socket PATH | --listen ADDR:PORT [options]
       orbitrack-receiver-emu make-firmware --out FILE --target device|dongle
                              --version a.b.c.d --size N [--seed S]

Plays the receiver (dongle) and the trackball behind it, and serves their HID
interfaces on the Unix socket PATH, on a TCP port of this machine's loopback
interface, or on both. Run the tool with ORBITRACK_EMULATOR=PATH or
ORBITRACK_EMULATOR=tcp:ADDR:PORT to talk to it. Ends on SIGINT or SIGTERM.

General:
  --socket PATH            Unix socket to listen on (a stale socket file is
                           replaced)
  --listen ADDR:PORT       TCP port to listen on, for programs that cannot use a
                           Unix socket (the Windows build under Wine); ADDR is
                           127.0.0.1, [::1] or localhost, never another: the
                           emulator serves this machine only. Port 0 takes a
                           free port. Prints "listening on tcp:ADDR:PORT", the
                           value for ORBITRACK_EMULATOR, on a line of its own
                           before serving. --socket, --listen or both are
                           required
  --verbose                print every request, answer and event in plain words
  --background             return once listening; the emulator serves on,
                           detached and silent. Prints its process ID (then the
                           "listening on" line) and nothing else; stop it with
                           kill. Exit code 1 with the reason when it cannot
                           listen
  --save-images DIR        on exit, write what each target received to
                           DIR/receiver<N>-<target>.bin (DIR made if missing)
  --receivers N            number of identical receivers plugged in (default 1)
  --help                   this text
  --version                the version and the receiver IDs this build answers
                           to

Receiver:
  --interfaces P,P,...     usage pages of the receiver's interfaces in hex
                           (default )") +
         defaultPage + "); " + protocolUsagePages() + R"( speak the
                           protocol, any other page is silent
  --vendor-id HEX          USB vendor ID (default: the build's)
  --product-id HEX         USB product ID (default: the build's)
  --key K0,K1,K2,K3        report key as four hex words (default: the build's;
                           a different key makes the receiver deaf to the tool)
  --dongle-version a.b.c.d dongle firmware version at start (default 1.0.0.1)
  --device-version a.b.c.d trackball firmware version at start (default 1.2.3.1)
  --new-dongle-fourth N    fourth version number the dongle reports after an
                           upgrade (default: the image's own, as make-firmware
                           records it in the body, else 1); the first three
                           come from the transferred image
  --new-device-fourth N    the same for the trackball
  --link-down              the trackball is not linked at start
  --restart-ms N           dongle off the bus for N ms after its finish command
                           (default 1500)
  --device-restart-ms N    trackball link down for N ms after its finish
                           command (default 500)

Faults (T is device or dongle, K a block index, I a packet index):
  --seed S                 seed of every random fault (default 1; receiver n
                           uses S + n)
  --loss P                 lose this share of output reports, 0 to 1
  --drop-packet T:K:I      lose packet I of block K the first time it arrives
                           (repeatable)
  --corrupt-packet T:K:I   damage packet I of block K the first time it
                           arrives (repeatable)
  --refuse-commit T:K      refuse the commit of block K once (repeatable)
  --silent [T:]KIND        never answer requests of KIND (repeatable); KIND is
                           one of link-state, dongle-version, device-version,
                           device-preamble, dongle-finish, device-finish,
                           start, block-check, commit, image-end, verdict; T
                           limits an upgrade kind to one channel
  --unplug-after T:K       pull the receiver out after the commit of block K
  --replug-ms N            plug it in again N ms after that unplug (default:
                           stays out)
  --stop-reading T:K       from block K on take no reports, as a wedged USB
                           endpoint: the socket is no longer read, so the
                           tool's writes back up and time out (on the Unix
                           socket; TCP buffers outlast them), and nothing is
                           answered
  --latency-ms N           deliver every answer N ms late
  --refuse-open REASON     refuse every open of the receiver: access-denied (as
                           a hidraw node without the udev rule) or busy
  --duplicate P            send an answer twice with probability P
  --late P                 send an answer once more later with probability P
  --late-ms N              how much later (default 300)
  --unknown P              precede an answer by a message of an unknown type
                           with probability P
  --flap-ms N              toggle the trackball link every N ms
)";
}

// The numbers here are plain text: the 8 has to stay equal to kVersionMarkSize, four mark bytes
// plus four version bytes.
std::string makeFirmwareUsage() {
  return R"(Usage: orbitrack-receiver-emu make-firmware --out FILE --target device|dongle
                              --version a.b.c.d --size N [--seed S]

Writes a firmware file the tool accepts: the 32-byte header (model code 784213)
and a body of N bytes made from seed S (default 1). When N is 8 or more, the
body's last 8 bytes record the version, and the emulated target that installs
it reports those four numbers.
)";
}

namespace {

// A value that cannot be used, found while CLI11 parses; caught by OptionTable::parse, never beyond it.
struct BadValue {
  // The complete text for the user, without the program name, which the caller puts in front.
  std::string message;
};

// The options of one command, each name written once beside what its value does. CLI11 reads
// them; each value is taken as it comes, so the first mistake is the one reported.
class OptionTable {
 public:
  // What a value does; false when it cannot be used.
  using Take = std::function<bool(const std::string&)>;

  // With extras allowed, CLI11 collects the arguments it does not know instead of throwing, and
  // parse() reports the first of them in this program's words.
  OptionTable() {
    // --help is ours (the caller prints the usage text), and so are the words for an unknown option.
    app_.set_help_flag();
    app_.allow_extras();
  }

  void flag(const std::string& names, std::function<void()> set) {
    // Without the override disabled, --verbose=yes would be read as a value for the flag; now
    // CLI11 raises an error, which parse() turns into a message.
    app_.add_flag_callback(names, std::move(set))->disable_flag_override();
  }
  // `secret`: the value is left out of the message (a key).
  void value(const std::string& name, Take take, bool secret = false) {
    // parse() needs these names to tell an option that lacks its value from a flag that was given
    // one.
    valueNames_.push_back(name);
    // trigger_on_parse makes CLI11 call the function as each value is read, not once at the end.
    // That lets a repeatable option take its values one by one, and a plain option given twice
    // keep the last value. It also makes the first bad value on the command line the one that
    // throws.
    app_.add_option_function<std::string>(
            name,
            [name, take = std::move(take), secret](const std::string& v) {
              if (!take(v)) throw BadValue{"bad value for " + name + ": " + (secret ? std::string("(not shown)") : v)};
            })
        ->trigger_on_parse();
  }

  // Returns the message of the mistake, or none. The functions registered with value() and flag()
  // write to the caller's variables during this call.
  [[nodiscard]] std::optional<std::string> parse(const std::vector<std::string>& args) {
    try {
      std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes the last first
      app_.parse(reversed);
    } catch (const BadValue& bad) {
      // A bad value ends the parse at once, so it is reported even when --help is also given or an
      // unknown option stands before it.
      return bad.message;
    } catch (const CLI::Error& error) {
      // A value is missing only after the last argument: CLI11 takes the next argument as the
      // value, whatever it looks like. Anything else is a flag given a value (--verbose=yes).
      if (std::find(valueNames_.begin(), valueNames_.end(), args.back()) != valueNames_.end()) {
        return "option " + args.back() + " needs a value (see --help)";
      }
      // Finds the flag that was given a value. In "--verbose=yes" the equals sign is at 9, and
      // "--verbose" is not among the value names, so it is reported; "--loss=0.5" is passed over
      // because --loss takes a value.
      for (const std::string& arg : args) {
        const std::size_t equals = arg.find('=');
        if (arg.starts_with("-") && equals != std::string::npos &&
            std::find(valueNames_.begin(), valueNames_.end(), arg.substr(0, equals)) == valueNames_.end()) {
          return "unknown option " + arg + " (see --help)";
        }
      }
      // Reached when no argument explains the error; CLI11's own words are the best there is.
      return std::string(error.what()) + " (see --help)";
    }
    // Stray words without a dash end up here too and are reported in the same way.
    if (!app_.remaining().empty()) return "unknown option " + app_.remaining().front() + " (see --help)";
    return std::nullopt;
  }

 private:
  CLI::App app_;
  std::vector<std::string> valueNames_;
};

// Takes of the usual kinds of value.
OptionTable::Take text(std::string& into) {
  // An empty value is refused because an empty string in the options stands for "not given" in the
  // checks after parsing. Like the other functions below, it keeps a reference, so the target must
  // outlive the table.
  return [&into](const std::string& v) {
    into = v;
    return !v.empty();
  };
}
// Both limits are inclusive, and a refused value leaves `into` as it was.
OptionTable::Take count(int& into, int minimum, int maximum = std::numeric_limits<int>::max()) {
  return [&into, minimum, maximum](const std::string& v) {
    const auto n = parseNumber<int>(v);
    if (!n || *n < minimum || *n > maximum) return false;
    into = *n;
    return true;
  };
}
OptionTable::Take optionalCount(std::optional<int>& into, int minimum, int maximum) {
  return [&into, minimum, maximum](const std::string& v) {
    // The number goes through a local so that the optional is set only by a valid value. An unset
    // optional stays distinct from 0, which is a number the user may ask for.
    int n = 0;
    if (!count(n, minimum, maximum)(v)) return false;
    into = n;
    return true;
  };
}
OptionTable::Take probability(double& into) {
  return [&into](const std::string& v) {
    const auto p = parseProbability(v);
    if (p) into = *p;
    return p.has_value();
  };
}
OptionTable::Take hexId(std::uint16_t& into) {
  return [&into](const std::string& v) {
    // The value is read as hex even without 0x, so "10" means 16. More than 16 bits, such as
    // "10000", is refused.
    const auto id = parseNumber<std::uint16_t>(v, 16);
    if (id) into = *id;
    return id.has_value();
  };
}
OptionTable::Take versionBlock(VersionBlock& into) {
  return [&into](const std::string& text) {
    const auto v = parseVersion(text);
    if (v) into = makeVersionBlock((*v)[0], (*v)[1], (*v)[2], (*v)[3]);
    return v.has_value();
  };
}
// Appends each value read by `parse` (a repeatable option).
template <typename T, typename Parse>
OptionTable::Take appended(std::vector<T>& into, Parse parse) {
  return [&into, parse](const std::string& v) {
    const auto item = parse(v);
    if (item) into.push_back(*item);
    return item.has_value();
  };
}

}  // namespace

// Options that are not given leave the defaults of `out` alone, so the caller passes a fresh
// struct and uses it only when no error comes back.
std::optional<std::string> parseRunOptions(const std::vector<std::string>& args, RunOptions& out) {
  ReceiverConfig& rc = out.receiver;
  Faults& f = rc.faults;
  // The table holds references into `out`, and to `rc` and `f` which alias parts of it, so it
  // stays local to this call.
  OptionTable t;
  t.flag("-h,--help", [&out] { out.help = true; });
  t.flag("-v,--verbose", [&out] { out.verbose = true; });
  t.flag("--background", [&out] { out.background = true; });
  t.flag("--link-down", [&rc] { rc.linkUp = false; });
  // General
  t.value("--socket", text(out.socketPath));
  t.value("--listen", [&out](const std::string& v) {
    AddressParse<TcpEndpoint> endpoint = parseTcpEndpoint(v, true);
    // Thrown here rather than returning false, because the general "bad value" message would lose
    // the reason the endpoint parser gives.
    if (!endpoint.value) throw BadValue{"cannot listen on " + v + ", " + endpoint.problem + " (see --help)"};
    out.listen = endpoint.value;
    return true;
  });
  t.value("--save-images", text(out.saveImagesDir));
  t.value("--receivers", count(out.receivers, 1));
  // Receiver
  t.value("--interfaces", [&rc](const std::string& v) {
    // The given list replaces the default interfaces instead of adding to them.
    const auto list = parseInterfaces(v);
    if (list && !list->empty()) rc.interfaces = *list;
    return list && !list->empty();
  });
  t.value("--vendor-id", hexId(rc.vendorId));
  t.value("--product-id", hexId(rc.productId));
  // A mistyped key is reported as "bad value for --key: (not shown)", so it does not end up in a
  // terminal log.
  t.value(
      "--key",
      [&rc](const std::string& v) {
        const auto key = parseKey(v);
        if (key) rc.key = *key;
        return key.has_value();
      },
      /*secret=*/true);
  t.value("--dongle-version", versionBlock(rc.dongleVersion));
  t.value("--device-version", versionBlock(rc.deviceVersion));
  // The limit is that of one version number, 255. Left out, the optional stays unset, which the
  // help describes as taking the number from the image.
  t.value("--new-dongle-fourth", optionalCount(rc.newDongleFourth, 0, 255));
  t.value("--new-device-fourth", optionalCount(rc.newDeviceFourth, 0, 255));
  t.value("--restart-ms", count(rc.restartDelayMs, 0));
  t.value("--device-restart-ms", count(rc.deviceRestartMs, 0));
  // Faults
  t.value("--seed", [&rc](const std::string& v) {
    // The full 64-bit range is allowed; the main program adds the receiver's index to it, so that
    // identical receivers differ in their random faults.
    const auto seed = parseNumber<std::uint64_t>(v);
    if (seed) rc.seed = *seed;
    return seed.has_value();
  });
  t.value("--loss", probability(f.lossProbability));
  t.value("--drop-packet", appended(f.dropPackets, parsePacketRef));
  t.value("--corrupt-packet", appended(f.corruptPackets, parsePacketRef));
  t.value("--refuse-commit", appended(f.refuseCommits, parseBlockRef));
  t.value("--silent", appended(f.silent, parseSilenceRule));
  // Holds a single block, so a second --unplug-after replaces the first, unlike the repeatable
  // faults above. The same goes for --stop-reading.
  t.value("--unplug-after", [&f](const std::string& v) {
    const auto ref = parseBlockRef(v);
    if (ref) f.unplugAfterCommit = *ref;
    return ref.has_value();
  });
  t.value("--replug-ms", count(f.replugAfterMs, 0));
  t.value("--stop-reading", [&f](const std::string& v) {
    const auto ref = parseBlockRef(v);
    if (ref) f.stopTakingAtBlock = *ref;
    return ref.has_value();
  });
  t.value("--latency-ms", count(f.latencyMs, 0));
  t.value("--duplicate", probability(f.duplicateProbability));
  t.value("--late", probability(f.lateProbability));
  t.value("--late-ms", count(f.lateDelayMs, 0));
  t.value("--unknown", probability(f.unknownMessageProbability));
  // The smallest value is 1, where the other times allow 0: a link cannot toggle with a period of
  // nothing.
  t.value("--flap-ms", count(f.linkFlapMs, 1));
  t.value("--refuse-open", [&f](const std::string& v) {
    // Checking both words first leaves just two cases for the choice below.
    if (v != "access-denied" && v != "busy") return false;
    f.refuseOpen = v == "busy" ? OpenFailure::busy : OpenFailure::accessDenied;
    return true;
  });
  // Up to here options were only registered. The checks that follow depend on the final values, so
  // they must come after this call.
  if (auto error = t.parse(args)) return error;
  // --help needs no address, since the caller prints the usage text and ends.
  if (!out.help && out.socketPath.empty() && !out.listen) {
    return std::string("--socket PATH or --listen ADDR:PORT is required (see --help)");
  }
  // In the background nothing is printed, so what --verbose would print would be lost unseen.
  if (out.background && out.verbose) return std::string("--verbose and --background do not go together (see --help)");
  return std::nullopt;
}

std::optional<std::string> parseMakeFirmwareOptions(const std::vector<std::string>& args, MakeFirmwareOptions& out) {
  // The target, version and size have no value that could mean "not given": a size of 0, for one,
  // is valid. These flags record that each was seen; the output path needs none, as an empty one
  // is refused.
  bool haveTarget = false;
  bool haveVersion = false;
  bool haveSize = false;
  // The functions below also capture the three flags by reference, so the table must not leave
  // this function.
  OptionTable t;
  t.flag("-h,--help", [&out] { out.help = true; });
  t.value("--out", text(out.out));
  t.value("--target", [&](const std::string& v) {
    const auto target = parseTarget(v);
    if (target) out.target = *target;
    return haveTarget = target.has_value();
  });
  t.value("--version", [&](const std::string& v) {
    const auto version = parseVersion(v);
    if (version) out.version = *version;
    return haveVersion = version.has_value();
  });
  t.value("--size", [&](const std::string& v) {
    const auto size = parseNumber<std::size_t>(v);
    // 0x7FFFFFFF is 2147483647, the largest signed 32-bit number, so the size fits the header's
    // 32-bit body length. One byte more is refused, and 0 is accepted.
    haveSize = size.has_value() && *size <= 0x7FFFFFFF;
    if (haveSize) out.size = *size;
    return haveSize;
  });
  t.value("--seed", [&out](const std::string& v) {
    // Only 32 bits here, the type makeBody() takes; the emulator's own --seed takes 64.
    const auto seed = parseNumber<std::uint32_t>(v);
    if (seed) out.seed = *seed;
    return seed.has_value();
  });
  if (auto error = t.parse(args)) return error;
  // Checked before the required options, so that --help works alone, but after the parse, so a bad
  // value beside it is still an error.
  if (out.help) return std::nullopt;
  if (out.out.empty() || !haveTarget || !haveVersion || !haveSize) {
    return std::string("make-firmware needs --out, --target, --version and --size (see --help)");
  }
  return std::nullopt;
}

}  // namespace orbitrack::emu
