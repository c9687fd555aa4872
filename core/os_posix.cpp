#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/os.h"

namespace orbitrack::os {

std::filesystem::path pathFromUtf8(const std::string& utf8) { return std::filesystem::path(utf8); }

std::string utf8FromPath(const std::filesystem::path& path) { return path.string(); }

bool isAbsolutePath(const std::string& utf8) { return !utf8.empty() && utf8[0] == '/'; }

std::string programPath() {
  // readlink does not terminate the text and truncates silently, so grow the buffer until the
  // whole path fits.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

int listFolder(const std::string& folder, std::vector<std::string>& paths) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return errno;
  std::string prefix = folder;
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  int error = 0;
  for (;;) {
    errno = 0;  // readdir tells the end from a failure only by errno
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") paths.push_back(prefix + name);
  }
  ::closedir(dir);
  return error;
}

namespace {

FileIdentity identityOf(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::int64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

}  // namespace

ReadOnlyFile ReadOnlyFile::open(const std::string& path) {
  ReadOnlyFile file;
  const auto failed = [&](int code) {
    file.systemCode_ = code;
    struct stat link {};
    const bool dangling = code == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    file.failure_ = dangling ? Failure::danglingLink : Failure::cannotOpen;
  };
  // Only a regular file is opened at all: opening a device node has effects of its own (a serial
  // port's lines toggle), and a folder or FIFO that cannot be opened is still no file.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    failed(errno);
    return file;
  }
  if (!S_ISREG(before.st_mode)) {
    file.failure_ = Failure::notRegular;
    return file;
  }
  // O_NONBLOCK all the same, for a FIFO put in its place since: its open would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    failed(errno);
    return file;
  }
  file.handle_ = fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    file.systemCode_ = errno;
    file.close();
    return file;
  }
  if (!S_ISREG(info.st_mode)) {
    file.failure_ = Failure::notRegular;
    file.close();
    return file;
  }
  // A regular file never waits; reads go on as usual without the flag.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  file.identity_ = identityOf(info);
  file.failure_ = Failure::none;
  return file;
}

void ReadOnlyFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool ReadOnlyFile::identityNow(FileIdentity& now) {
  struct stat info {};
  if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &info) != 0) {
    systemCode_ = handle_ < 0 ? EBADF : errno;
    return false;
  }
  now = identityOf(info);
  return true;
}

std::int64_t ReadOnlyFile::read(std::uint8_t* into, std::size_t count) {
  if (handle_ < 0) {
    systemCode_ = EBADF;
    return -1;
  }
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(static_cast<int>(handle_), into + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      systemCode_ = errno;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

std::vector<std::string> programArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

void useUtf8Console() {}

bool isTerminal(std::FILE* stream) { return stream != nullptr && ::isatty(::fileno(stream)) != 0; }

int terminalColumns(std::FILE* stream) {
  winsize size{};
  if (stream == nullptr || ::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
    return kDefaultTerminalColumns;
  return size.ws_col;
}

bool makePrivateFolder(const std::filesystem::path& folder) {
  // Each missing folder is made 0700, as the XDG state folders want them; the last one, ours, is
  // set to 0700 even when it was there before.
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::chmod(folder.c_str(), 0700) == 0;
}

std::FILE* openPrivateAppend(const std::string& path, long long& size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  struct stat info {};
  // An older file of ours may have been made with wider permissions.
  if (::fchmod(fd, 0600) != 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fd, "a");
  if (stream == nullptr) {
    ::close(fd);
    return nullptr;
  }
  size = static_cast<long long>(info.st_size);
  return stream;
}

const char* Environment::operator()(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return nullptr;
  return texts_.emplace_back(value).c_str();
}

// strerror_r underneath (strerror may share its buffer between threads).
std::string describeSystemError(int code) { return "error " + std::to_string(code) + ": " + systemErrorWords(code); }

std::string systemErrorWords(int code) { return std::generic_category().message(code); }

bool isNotFoundError(int code) { return code == ENOENT; }

}  // namespace orbitrack::os
