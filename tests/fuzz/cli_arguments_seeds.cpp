// Seeds of cli_arguments: the command lines of the usage text, each argument ended by a NUL:
// every command with every option, help, and the mistakes the parser names (a missing value,
// seconds out of range, an unknown word).
#include <string>
#include <vector>

#include "fuzz/seeds.h"

namespace orbitrack::fuzz {

void cliArgumentsSeeds(const SeedSink& sink) {
  struct Line {
    const char* name;
    std::vector<std::string> args;
  };
  const Line lines[] = {
      {"status", {"status"}},
      {"status-all", {"status", "--firmware-dir", "/opt/orbitrack/firmware", "--json", "--wait", "30"}},
      {"upgrade-all", {"upgrade", "--wait", "15", "--timeout", "900", "--firmware-dir", "fw", "--json"}},
      {"help", {"--help"}},
      {"help-short", {"-h", "upgrade"}},
      {"version", {"--version"}},
      {"upgrade-verbose", {"upgrade", "--verbose", "--json"}},
      {"longest-wait", {"upgrade", "--timeout", "86400"}},
      {"no-value", {"status", "--wait"}},
      {"zero-seconds", {"status", "--timeout", "0"}},
      {"unknown", {"flash", "--json"}},
  };
  for (const Line& line : lines) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < line.args.size(); ++i) {
      if (i > 0) bytes.push_back(0);
      bytes.insert(bytes.end(), line.args[i].begin(), line.args[i].end());
    }
    sink(line.name, bytes);
  }
}

}  // namespace orbitrack::fuzz
