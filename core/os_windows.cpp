/*
 * Carries out the tool's system calls on Windows, converting between its UTF-8 texts and the
 * system's UTF-16 at each call that takes or gives text. File access goes through ReadOnlyFile,
 * which keeps a HANDLE as an integer with -1 for closed, and refuses folders and devices before
 * anything is read. Failures come back as GetLastError codes, empty texts or null;
 * describeSystemError() and systemErrorWords() put such codes into words. Since a later system
 * call may overwrite the last error, it is fetched right after the call that failed.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <utility>

#include "core/os.h"

namespace orbitrack::os {

std::wstring utf16FromUtf8(std::string_view text) {
  // The system call takes its length as an int and fails on a length of 0, so both cases end here
  // with an empty text.
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(text.size());
  // The first call only measures, the second fills the buffer. The length is passed explicitly, so
  // no terminator is counted.
  const int count = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (count <= 0) return {};
  std::wstring out(static_cast<std::size_t>(count), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), count);
  return out;
}

std::string utf8FromUtf16(std::wstring_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(text.size());
  // The size has to be asked for, as it differs from the input's: the euro sign is one UTF-16 unit
  // but three UTF-8 bytes.
  const int count = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (count <= 0) return {};
  std::string out(static_cast<std::size_t>(count), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), count, nullptr, nullptr);
  return out;
}

std::filesystem::path pathFromUtf8(const std::string& utf8) { return std::filesystem::path(utf16FromUtf8(utf8)); }

std::string utf8FromPath(const std::filesystem::path& path) { return utf8FromUtf16(path.wstring()); }

// Needs both a drive or server and a root: "C:logs" and "\logs" are still relative.
bool isAbsolutePath(const std::string& utf8) { return !utf8.empty() && pathFromUtf8(utf8).is_absolute(); }

std::string programPath() {
  // GetModuleFileNameW truncates silently when the buffer is full, so grow it until the path fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A truncated path returns the full buffer size, so only a smaller count proves that the path
    // fitted. The buffer grows from 260 to 520 characters and so on.
    if (n < buffer.size()) {
      buffer.resize(n);
      return utf8FromUtf16(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

int listFolder(const std::string& folder, std::vector<std::string>& paths) {
  // An empty folder means the current one. It is searched as ".\*", but its entries are listed
  // below as bare names, without the ".\" prefix.
  std::string prefix = folder.empty() ? std::string(".") : folder;
  if (!isPathSeparator(prefix.back())) prefix.push_back('\\');
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileExW(utf16FromUtf8(prefix + "*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // An empty folder has no entry at all, not even "." (a drive's root).
    return error == ERROR_FILE_NOT_FOUND ? 0 : static_cast<int>(error);
  }
  // The opening call has already delivered the first entry, so the body runs before the next one
  // is fetched.
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") paths.push_back((folder.empty() ? std::string() : prefix) + utf8FromUtf16(name));
  } while (::FindNextFileW(search, &found));
  // FindNextFileW returns 0 both at the end and on a failure; only the code tells them apart. It
  // is read before FindClose can change it.
  const DWORD error = ::GetLastError();
  ::FindClose(search);
  return error == ERROR_NO_MORE_FILES ? 0 : static_cast<int>(error);
}

namespace {

HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool identityOf(HANDLE handle, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle, &info) == 0) return false;
  // Each high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
  // undefined. High 1 and low 2 give 0x100000002.
  identity = {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
              static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow),
              static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                        info.ftLastWriteTime.dwLowDateTime)};
  return true;
}

}  // namespace

ReadOnlyFile ReadOnlyFile::open(const std::string& path) {
  // Starts out with failure_ at cannotOpen, so the returns below that set only systemCode_ report
  // that cause.
  ReadOnlyFile file;
  const std::wstring wide = utf16FromUtf8(path);
  // Only a regular file is opened at all; a folder or device that cannot be opened is still no file.
  if (const DWORD before = ::GetFileAttributesW(wide.c_str());
      before != INVALID_FILE_ATTRIBUTES && (before & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    file.failure_ = Failure::notRegular;
    return file;
  }
  // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, so that it is told apart as not a file
  // instead of refused with "Access is denied".
  const HANDLE handle =
      ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Saved first, because the attribute query below may replace the last error.
    file.systemCode_ = static_cast<int>(::GetLastError());
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    // GetFileAttributesW describes the link itself, not its target. Attributes that can be read
    // although the opening found nothing therefore mean a link to nothing.
    const bool missing = file.systemCode_ == ERROR_FILE_NOT_FOUND || file.systemCode_ == ERROR_PATH_NOT_FOUND;
    const bool dangling =
        missing && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    file.failure_ = dangling ? Failure::danglingLink : Failure::cannotOpen;
    return file;
  }
  // Stored before the checks, so that close() or the destructor releases the handle on every
  // return from here on.
  file.handle_ = reinterpret_cast<std::intptr_t>(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  // Pipes and consoles are not of the disk type and end here.
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    file.failure_ = Failure::notRegular;
    file.close();
    return file;
  }
  if (::GetFileInformationByHandle(handle, &info) == 0) {
    file.systemCode_ = static_cast<int>(::GetLastError());  // cannot be read, with the system's words
    file.close();
    return file;
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    file.failure_ = Failure::notRegular;
    file.close();
    return file;
  }
  if (!identityOf(handle, file.identity_)) {
    file.systemCode_ = static_cast<int>(::GetLastError());
    file.close();
    return file;
  }
  file.failure_ = Failure::none;
  return file;
}

void ReadOnlyFile::close() {
  // -1 is INVALID_HANDLE_VALUE as an integer. Resetting to it makes a second close() do nothing.
  if (handle_ != -1) ::CloseHandle(handleOf(handle_));
  handle_ = -1;
}

bool ReadOnlyFile::identityNow(FileIdentity& now) {
  // identityOf() assigns only after its query succeeded, so `now` keeps its old contents on
  // failure.
  if (handle_ == -1 || !identityOf(handleOf(handle_), now)) {
    systemCode_ = handle_ == -1 ? ERROR_INVALID_HANDLE : static_cast<int>(::GetLastError());
    return false;
  }
  return true;
}

std::int64_t ReadOnlyFile::read(std::uint8_t* into, std::size_t count) {
  if (handle_ == -1) {
    systemCode_ = ERROR_INVALID_HANDLE;
    return -1;
  }
  std::size_t done = 0;
  while (done < count) {
    // ReadFile counts in 32 bits, so a larger request goes in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count - done, 1u << 30));
    DWORD n = 0;
    if (::ReadFile(handleOf(handle_), into + done, chunk, &n, nullptr) == 0) {
      systemCode_ = static_cast<int>(::GetLastError());
      // Bytes already read in earlier rounds are not reported, though the file position has moved
      // past them.
      return -1;
    }
    // Success with zero bytes is the end of the file.
    if (n == 0) break;
    done += n;
  }
  return static_cast<std::int64_t>(done);
}

std::vector<std::string> programArguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  // Entry 0 is the program's name. The whole array is one allocation, which a single LocalFree
  // releases.
  for (int i = 1; i < count; ++i) arguments.push_back(utf8FromUtf16(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

void useUtf8Console() { ::SetConsoleOutputCP(CP_UTF8); }

bool isTerminal(std::FILE* stream) {
  if (stream == nullptr) return false;
  const intptr_t handle = ::_get_osfhandle(::_fileno(stream));
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console, so output redirected to a file or pipe gives false.
  return handle != -1 && ::GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}

int terminalColumns(std::FILE* stream) {
  if (stream == nullptr) return kDefaultTerminalColumns;
  const intptr_t handle = ::_get_osfhandle(::_fileno(stream));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (handle == -1 || ::GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(handle), &info) == 0)
    return kDefaultTerminalColumns;
  // The window's width, not the buffer's: a wider buffer scrolls sideways.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  // Both edges are inclusive: 0 and 119 make 120 columns.
  return columns > 0 ? columns : kDefaultTerminalColumns;
}

bool makePrivateFolder(const std::filesystem::path& folder) {
  // The folders live under %LOCALAPPDATA%, whose access list already admits only this user (and
  // the system); new folders inherit it.
  std::error_code error;
  // The result is not looked at, since the check below decides; passing `error` keeps both calls
  // from throwing.
  std::filesystem::create_directories(folder, error);
  return std::filesystem::is_directory(folder, error);
}

// Asks for append access only and shares the file for reading alone, so while the stream is open a
// second call for the same path gets null.
std::FILE* openPrivateAppend(const std::string& path, long long& size) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, so it can be refused.
  const HANDLE file = ::CreateFileW(utf16FromUtf8(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(file);
    return nullptr;
  }
  // Ownership moves from the handle to the descriptor to the stream. Each failure therefore closes
  // just the latest owner, which closes what lies beneath it.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(file);
    return nullptr;
  }
  // Binary: the log's lines end in '\n' alone, and its size counts what was written.
  std::FILE* stream = ::_fdopen(fd, "ab");
  if (stream == nullptr) {
    ::_close(fd);
    return nullptr;
  }
  // The length from before anything is written through this stream; 0 for a new file.
  size = (static_cast<long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return stream;
}

const char* Environment::operator()(const char* name) {
  const wchar_t* value = ::_wgetenv(utf16FromUtf8(name).c_str());
  if (value == nullptr) return nullptr;
  // A deque leaves its elements in place as it grows, so pointers given out earlier stay valid.
  // Each call for a set variable adds another text, even for a repeated name.
  return texts_.emplace_back(utf8FromUtf16(value)).c_str();
}

// The system's own sentence for the code, without its line break and full stop.
std::string describeSystemError(int code) {
  const std::string words = systemErrorWords(code);
  const std::string number = "error " + std::to_string(code);
  // Without words of the system, both texts are "error N", and the number is not printed twice.
  return words == number ? number : number + ": " + words;
}

std::string systemErrorWords(int code) {
  const std::string text = "error " + std::to_string(code);
  // With ALLOCATE_BUFFER the system allocates the text and stores its address here, hence the cast
  // of &words below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
  // passed.
  wchar_t* words = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
  if (n == 0 || words == nullptr) return text;
  std::string sentence = utf8FromUtf16(std::wstring_view(words, n));
  ::LocalFree(words);
  // "Access is denied.\r\n" becomes "Access is denied"; a text of nothing but such characters
  // falls back to "error N".
  while (!sentence.empty() &&
         (sentence.back() == '\n' || sentence.back() == '\r' || sentence.back() == ' ' || sentence.back() == '.')) {
    sentence.pop_back();
  }
  return sentence.empty() ? text : sentence;
}

// The first code means a missing last name, the second a missing folder on the way to it.
bool isNotFoundError(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace orbitrack::os
