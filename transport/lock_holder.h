#pragma once
// Who holds a receiver's lock, as Linux tells any user: the flock() holders listed in /proc/locks
// and a process's program name. Used by the hidraw and the emulated back ends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/open_error.h"

namespace orbitrack::hid {

// One line of /proc/locks ("1: FLOCK  ADVISORY  WRITE 1234 00:05:321 0 EOF"). The device numbers
// are hexadecimal, the inode decimal.
struct ProcLock {
  bool flock = false;    // FLOCK (not POSIX, OFDLCK, LEASE, ...)
  bool waiting = false;  // "->": a process waiting for the lock, not its holder
  std::int64_t pid = 0;  // -1 for locks that belong to no process (OFD locks)
  unsigned major = 0;
  unsigned minor = 0;
  std::uint64_t inode = 0;
};

// nullopt for a line that is not one of the above.
[[nodiscard]] std::optional<ProcLock> parseProcLocksLine(std::string_view line);

// The process holding a flock() on the file (device major:minor, inode) in the text of
// /proc/locks; 0 when none is listed.
[[nodiscard]] std::int64_t flockHolderPid(std::string_view procLocks, unsigned major, unsigned minor,
                                          std::uint64_t inode);

// The whole text of a small file such as /proc/locks; empty when it cannot be read.
[[nodiscard]] std::string readSmallFile(const std::string& path);

// A process's program name: the base name of its first argument, else its short name; empty when
// the process is gone or hidden from this user.
[[nodiscard]] std::string programNameOf(std::int64_t pid);

// Busy, with the holder of the flock() on this open file as /proc/locks names it.
[[nodiscard]] OpenError flockBusyError(int fd);

}  // namespace orbitrack::hid
