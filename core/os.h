#pragma once
// The few things the tool asks of the operating system outside the HID transport, each with a
// POSIX side (os_posix.cpp) and a Windows side (os_windows.cpp). Texts are UTF-8 inside the tool;
// the Windows side turns them into UTF-16 at the system's calls.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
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

// Full paths (folder + name) of every entry of `folder` but "." and "..", whatever it is, in the
// order the system lists them. The system's code when the folder cannot be opened or listed
// (errno, GetLastError), 0 when it was; `paths` then holds what was listed before the failure.
[[nodiscard]] int listFolder(const std::string& folder, std::vector<std::string>& paths);

// Which file, and which contents of it: the same file (device and inode, or volume and file
// index) with the same size and modification time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // in the system's units (ns on POSIX, 100 ns on Windows)
  bool operator==(const FileIdentity&) const = default;
};

// A regular file opened for reading, links followed. Opening never waits: what is not a regular
// file (a FIFO, a device node, a folder) is closed again at once and never read. Closed when it goes.
class ReadOnlyFile {
 public:
  enum class Failure {
    none,
    notRegular,    // opened, but not a regular file
    danglingLink,  // a symbolic link to nothing
    cannotOpen,    // systemCode() says why
  };

  [[nodiscard]] static ReadOnlyFile open(const std::string& path);
  ReadOnlyFile(ReadOnlyFile&& other) noexcept { *this = std::move(other); }
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
      failure_ = other.failure_;
      systemCode_ = other.systemCode_;
      identity_ = other.identity_;
    }
    return *this;
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile() { close(); }

  [[nodiscard]] bool isOpen() const { return failure_ == Failure::none; }
  [[nodiscard]] Failure failure() const { return failure_; }
  [[nodiscard]] int systemCode() const { return systemCode_; }  // of the last failed call; 0 when none failed
  // As the system told it when the file was opened.
  [[nodiscard]] const FileIdentity& identity() const { return identity_; }
  // As the system tells it now; false (systemCode() set) when it cannot.
  [[nodiscard]] bool identityNow(FileIdentity& now);
  // Reads up to `count` bytes from the current position: how many were read (fewer only at the
  // end of the file), or -1 (systemCode() set).
  [[nodiscard]] std::int64_t read(std::uint8_t* into, std::size_t count);

 private:
  ReadOnlyFile() = default;
  void close();
  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
  Failure failure_ = Failure::cannotOpen;
  int systemCode_ = 0;
  FileIdentity identity_;
};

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
// The system's words alone ("Permission denied"); "error N" where it has none.
[[nodiscard]] std::string systemErrorWords(int code);
// Whether a system error code says that a path names nothing (ENOENT; the file or path not found).
[[nodiscard]] bool isNotFoundError(int code);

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
