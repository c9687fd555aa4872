#pragma once
// ASCII-only text helpers: interface paths and file names are compared this way, whatever the
// process's locale says.
#include <string>

namespace orbitrack {

// The text with A..Z turned into a..z; every other byte (UTF-8 included) unchanged.
[[nodiscard]] inline std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace orbitrack
