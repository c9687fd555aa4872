#pragma once
// Names that act on a terminal or forge a line when printed raw, for the tests that follow a
// file, folder, interface or program name into what the tool shows; and a check that a shown
// text holds nothing a terminal or a log reader would act on.
#include <string>
#include <string_view>
#include <vector>

#include "core/shown_text.h"

namespace orbitrack::testing {

struct HostileName {
  const char* what;
  std::string raw;    // as the system hands it over
  std::string shown;  // as a line shows it
  std::string json;   // as the JSON result's value decodes (invalid UTF-8 as U+FFFD)
};

inline const std::vector<HostileName>& hostileNames() {
  static const std::vector<HostileName> names = {
      {"sets the title", "t\x1b]0;pwned\x07", "t\\x1b]0;pwned\\x07", "t\x1b]0;pwned\x07"},
      {"clears the screen and conceals", "c\x1b[2J\x1b[8mhid", "c\\x1b[2J\\x1b[8mhid", "c\x1b[2J\x1b[8mhid"},
      {"rings the bell", "ring\x07", "ring\\x07", "ring\x07"},
      {"forges a line", "a\nDevice file:     9.9.9.9  b", "a\\nDevice file:     9.9.9.9  b",
       "a\nDevice file:     9.9.9.9  b"},
      {"returns the carriage", "x\rover", "x\\rover", "x\rover"},
      {"deletes", "rub\x7fout", "rub\\x7fout", "rub\x7fout"},
      {"a C1 control (CSI)",
       "csi\xC2\x9B"
       "31m",
       "csi\\u009b31m",
       "csi\xC2\x9B"
       "31m"},
      {"not UTF-8", "bad\xFF\x9B", "bad\xEF\xBF\xBD\xEF\xBF\xBD", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  return names;
}

// The first line of `text` that holds a control character or bytes that are not UTF-8 (one that
// shownText would write out), itself written out so that a failure message is safe to print;
// empty when every line is safe to show. Line breaks between lines are fine.
inline std::string unsafeLine(std::string_view text) {
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (std::string shown = shownText(line); shown != line) return shown;
    start = end + 1;
  }
  return {};
}

}  // namespace orbitrack::testing
