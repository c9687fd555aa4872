#pragma once
// Text that came from outside (file and folder names, interface paths, product strings, another
// program's name) made safe to print: a terminal, a log line or a window label shows it as text
// and never acts on it.
#include <string>
#include <string_view>

namespace orbitrack {

// The text with every control character written out: C0 controls as \n, \r, \t or \xHH, DEL as
// \x7f, C1 controls (U+0080..U+009F) as \u0080..\u009f. Bytes that are not UTF-8 become U+FFFD,
// one for each byte, as the command line's JSON writes them. Everything else is kept, backslashes
// included (Windows paths are full of them).
[[nodiscard]] std::string shownText(std::string_view text);

}  // namespace orbitrack
