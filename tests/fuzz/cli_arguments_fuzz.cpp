// The command line's arguments, fuzzed: the input split at NUL bytes (which no argument can
// hold) into an argument list for the command line's parser. One parser serves every input, as
// parseOptions would build it for each, cleared between parses.
//
// Checked against a walk of the same list that knows which options take a value:
// - parsing fails exactly with a non-empty message, and exactly when the list has an unknown
//   argument, an option without its value, a number of seconds that is not a whole number in
//   1..86400, or neither a command nor --help or --version;
// - a parse that succeeds gives "status" or "upgrade" (or help or version without a command), the flags
//   given, the last value of each option (a folder given is never the empty default), and the
//   default seconds where none were given;
// - the same list parsed again gives the same result and message (nothing stays behind from a
//   parse in the parser).
// Arguments longer than the fuzz run's max_len (256 bytes in all) add nothing.
// The walk reads the list as CLI11 does: a value is the next argument whatever it looks like,
// --NAME=VALUE gives an option its value (an empty VALUE counts as none, so the next argument is
// taken) and a flag nothing but an empty one, and -hh... is -h repeated.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/fwupdate.h"
#include "fuzz/fuzz_check.h"

using namespace orbitrack;
using namespace orbitrack::fuzz;

namespace {

constexpr long kMaxSeconds = 86400;

// The value of a whole decimal number as strtol reads it (leading white space and a sign
// allowed), clipped to kMaxSeconds + 1; nullopt for anything else.
std::optional<long> secondsValue(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size()) return std::nullopt;
  long value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    value = std::min(value * 10 + (text[at] - '0'), kMaxSeconds + 1);
  }
  return negative ? -value : value;
}

bool inRange(const std::optional<long>& v) { return v && *v >= 1 && *v <= kMaxSeconds; }

// What the list asks for, walked as the parser walks it.
struct Asked {
  bool help = false;
  bool version = false;
  bool json = false;
  bool verbose = false;
  std::string command;
  std::optional<std::string> folder;
  std::optional<long> wait;
  std::optional<long> timeout;
  bool usable = true;  // every argument known, every value there and good
};

Asked walk(const std::vector<std::string>& args) {
  Asked asked;
  for (std::size_t i = 0; i < args.size() && asked.usable; ++i) {
    std::string a = args[i];
    std::optional<std::string> attached;  // the VALUE of --NAME=VALUE
    if (a.size() > 2 && a.starts_with("--") && a[2] != '-' && a[2] != '!' && a[2] != ' ' && a[2] != '\n') {
      if (const std::size_t equals = a.find('='); equals != std::string::npos) {
        if (equals + 1 < a.size()) attached = a.substr(equals + 1);
        a.resize(equals);
      }
    }
    const bool takesValue = a == "--firmware-dir" || a == "--wait" || a == "--timeout";
    const bool repeatedHelp = a.size() >= 2 && a[0] == '-' && a.find_first_not_of('h', 1) == std::string::npos;
    if (takesValue && !attached && i + 1 >= args.size()) {
      asked.usable = false;
    } else if (takesValue) {
      const std::string value = attached ? *attached : args[++i];
      if (a == "--firmware-dir") {
        asked.folder = value;
        asked.usable = !value.empty();
      } else {
        const std::optional<long> seconds = secondsValue(value);
        (a == "--wait" ? asked.wait : asked.timeout) = seconds;
        asked.usable = inRange(seconds);
      }
    } else if (attached) {
      asked.usable = false;  // a flag given a value, or an unknown option
    } else if (a == "--help" || repeatedHelp) {
      asked.help = true;
    } else if (a == "--version") {
      asked.version = true;
    } else if (a == "--json") {
      asked.json = true;
    } else if (a == "--verbose") {
      asked.verbose = true;
    } else if (asked.command.empty() && (a == "status" || a == "upgrade")) {
      asked.command = a;
    } else {
      asked.usable = false;
    }
  }
  if (asked.command.empty() && !asked.help && !asked.version) asked.usable = false;
  return asked;
}

bool sameOptions(const cli::Options& a, const cli::Options& b) {
  return a.command == b.command && a.firmwareDir == b.firmwareDir && a.json == b.json &&
         a.waitSeconds == b.waitSeconds && a.upgradeSeconds == b.upgradeSeconds && a.help == b.help &&
         a.version == b.version && a.verbose == b.verbose;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    args.emplace_back();
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        args.emplace_back();
      } else {
        args.back().push_back(static_cast<char>(data[i]));
      }
    }
  }

  static cli::OptionParser parser;
  cli::Options options;
  std::string error;
  const bool ok = parser.parse(args, options, error);
  require(ok == error.empty(), "the result and the message disagree");

  cli::Options again;
  std::string againError;
  require(parser.parse(args, again, againError) == ok && againError == error && sameOptions(again, options),
          "the same arguments parsed twice differ");

  const Asked asked = walk(args);
  require(ok == asked.usable, ok ? "arguments accepted that are not usable" : "usable arguments refused");
  if (!ok) return 0;

  const cli::Options defaults;
  require(options.command == asked.command, "the command is not the one given");
  require(options.command == "status" || options.command == "upgrade" ||
              (options.command.empty() && (options.help || options.version)),
          "neither a command nor help or version");
  require(options.help == asked.help && options.version == asked.version && options.json == asked.json &&
              options.verbose == asked.verbose,
          "a flag not as given");
  require(options.firmwareDir == asked.folder.value_or(defaults.firmwareDir), "the folder is not the last one given");
  require(options.waitSeconds == asked.wait.value_or(defaults.waitSeconds), "--wait is not the last value given");
  // Without --timeout the limit is left to the images' sizes.
  require(asked.timeout ? options.upgradeSeconds == asked.timeout : options.upgradeSeconds == defaults.upgradeSeconds,
          "--timeout is not the last value given");
  require(options.waitSeconds >= 1 && options.waitSeconds <= kMaxSeconds &&
              (!options.upgradeSeconds || (*options.upgradeSeconds >= 1 && *options.upgradeSeconds <= kMaxSeconds)),
          "seconds outside 1..86400");
  return 0;
}
