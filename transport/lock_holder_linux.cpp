/*
 * Names the process that holds a flock() on an open file, from the text files under /proc.
 * flockBusyError takes the file's device and inode from the descriptor, looks them up in
 * /proc/locks and then asks for the program name of the pid found. A lookup that finds nothing
 * yields 0 or an empty name, and the error is still reported as busy. The answer is a snapshot:
 * the holder may exit between the steps.
 */
#include "transport/lock_holder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "core/unique_fd.h"

namespace orbitrack::hid {

namespace {

// The words are views into the line, so they live only as long as its text.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
    if (i < line.size() && line[i] == '\n') break;
  }
  return out;
}

// The whole text must be a number: empty text and "12x" both fail, though the latter leaves 12 in
// value.
template <typename T>
bool number(std::string_view text, T& value, int base = 10) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  return ec == std::errc() && ptr == end;
}

}  // namespace

std::optional<ProcLock> parseProcLocksLine(std::string_view line) {
  const std::vector<std::string_view> w = words(line);
  // "N:" [->] TYPE MODE ACCESS PID MAJ:MIN:INODE START END
  if (w.empty() || w[0].size() < 2 || w[0].back() != ':') return std::nullopt;
  std::size_t i = 1;
  ProcLock lock;
  if (i < w.size() && w[i] == "->") {
    lock.waiting = true;
    ++i;
  }
  // START and END are not needed, so a line cut off before them still parses.
  if (w.size() < i + 5) return std::nullopt;
  lock.flock = w[i] == "FLOCK";
  if (!number(w[i + 3], lock.pid)) return std::nullopt;
  const std::string_view file = w[i + 4];
  const std::size_t first = file.find(':');
  // npos is passed on as it is, because npos + 1 would wrap to 0 and search from the start again.
  const std::size_t second = first == std::string_view::npos ? first : file.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // For example "fd:01:321" gives major 253, minor 1 and inode 321.
  if (!number(file.substr(0, first), lock.major, 16) ||
      !number(file.substr(first + 1, second - first - 1), lock.minor, 16) ||
      !number(file.substr(second + 1), lock.inode)) {
    return std::nullopt;
  }
  return lock;
}

std::int64_t flockHolderPid(std::string_view procLocks, unsigned major, unsigned minor, std::uint64_t inode) {
  while (!procLocks.empty()) {
    const std::size_t end = procLocks.find('\n');
    const std::string_view line = procLocks.substr(0, end);
    // A last line without a newline empties the text; npos + 1 would be 0 there and the loop would
    // never end.
    procLocks = end == std::string_view::npos ? std::string_view() : procLocks.substr(end + 1);
    const std::optional<ProcLock> lock = parseProcLocksLine(line);
    if (lock && lock->flock && !lock->waiting && lock->pid > 0 && lock->major == major && lock->minor == minor &&
        lock->inode == inode) {
      return lock->pid;
    }
  }
  return 0;
}

std::string readSmallFile(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return {};
  std::string text;
  char buffer[4096];
  // Read in pieces up to the end, since /proc files generally report a size of 0.
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > (1u << 20)) break;  // /proc/locks of a busy server: the first MiB will do
  }
  return text;
}

std::string programNameOf(std::int64_t pid) {
  if (pid <= 0) return {};
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  // The short name is cut to 15 characters ("orbitrack-upgra"): the first argument is whole.
  std::string name = readSmallFile(dir + "cmdline");
  // NUL bytes separate the arguments in cmdline, so this keeps the first; "/usr/bin/tool" then
  // becomes "tool".
  name = name.substr(0, name.find('\0'));
  if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  // Kernel threads and zombies, for instance, have an empty cmdline.
  if (name.empty()) {
    name = readSmallFile(dir + "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
  }
  return name;
}

OpenError flockBusyError(int fd) {
  // The code is a constant rather than errno, which the calls below may change.
  OpenError error{OpenFailure::busy, EWOULDBLOCK};
  struct stat file {};
  if (::fstat(fd, &file) != 0) return error;
  error.holderPid = flockHolderPid(readSmallFile("/proc/locks"), major(file.st_dev), minor(file.st_dev), file.st_ino);
  error.holderProgram = programNameOf(error.holderPid);
  return error;
}

}  // namespace orbitrack::hid
