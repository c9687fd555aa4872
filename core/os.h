#pragma once
// The few things the tool asks of the operating system outside the HID transport, each with a
// POSIX side (os_posix.cpp) and a Windows side (os_windows.cpp). Texts are UTF-8 inside the tool;
// the Windows side turns them into UTF-16 at the system's calls.
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orbitrack::os {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// '/' everywhere; '\\' too on Windows.
[[nodiscard]] constexpr bool isPathSeparator(char c) { return c == '/' || (kWindows && c == '\\'); }

// A UTF-8 path as the system's path type, and back.
[[nodiscard]] std::filesystem::path pathFromUtf8(const std::string& utf8);
[[nodiscard]] std::string utf8FromPath(const std::filesystem::path& path);

#ifdef _WIN32
// Windows takes and gives UTF-16. Invalid UTF-8 gives an empty text (no such path can exist);
// unpaired surrogates from Windows become U+FFFD.
[[nodiscard]] std::wstring utf16FromUtf8(std::string_view text);
[[nodiscard]] std::string utf8FromUtf16(std::wstring_view text);
#endif

// Whether a path names a folder from the root: "/..." on POSIX, "C:\..." or "\\server\..." on Windows.
[[nodiscard]] bool isAbsolutePath(const std::string& utf8);

// The running program's path (UTF-8); empty when the system does not tell.
[[nodiscard]] std::string programPath();

// Full paths (folder + name) of the regular files in `folder`, links followed, in the order the
// system lists them; nothing when the folder cannot be read. Only regular files, so that a scan
// never opens a FIFO or device node and blocks on it.
[[nodiscard]] std::vector<std::string> regularFilesIn(const std::string& folder);

// The program's arguments after its name, in UTF-8 (on Windows from the UTF-16 command line, not
// the narrow argv of the current code page).
[[nodiscard]] std::vector<std::string> programArguments(int argc, char** argv);

// Makes the console show the UTF-8 the tool writes (Windows; nothing to do elsewhere).
void useUtf8Console();

// Whether a stream goes to a terminal (a console on Windows).
[[nodiscard]] bool isTerminal(std::FILE* stream);

// How many columns wide the terminal (console window) behind a stream is; 80, the width every
// terminal has at least, when the stream is no terminal or the system does not tell.
inline constexpr int kDefaultTerminalColumns = 80;
[[nodiscard]] int terminalColumns(std::FILE* stream);

// Creates `folder` and its missing parents, ours private to this user (0700 where the system has
// such modes). False when it is not a folder we could make private.
[[nodiscard]] bool makePrivateFolder(const std::filesystem::path& folder);

// Opens a file for appending, created private to this user, never through a link someone put in
// its place; null on failure. `size` gets its current length.
[[nodiscard]] std::FILE* openPrivateAppend(const std::string& path, long long& size);

// A system error code (errno on POSIX, GetLastError on Windows) with the system's words for it:
// "error 5: Input/output error". Just "error N" where the system has no words.
[[nodiscard]] std::string describeSystemError(int code);

// Reads environment variables as UTF-8. Each text stays valid while the reader lives, so a reader
// can stand where a getenv-like function of `const char*` is wanted.
class Environment {
 public:
  // Null when the variable is unset.
  const char* operator()(const char* name);

 private:
  std::deque<std::string> texts_;
};

}  // namespace orbitrack::os
