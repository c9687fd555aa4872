// The emulated receiver's lock on Linux: a Unix socket in the abstract namespace, bound and
// listening, named after the emulator and the receiver. Any user's program sees the name taken;
// the kernel frees it with the process, and no file is left. No one accepts on it: a program that
// finds the name taken connects and learns the holder's process from the socket's credentials,
// which the kernel gives from the listening side at once.
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/unique_fd.h"
#include "transport/emulated/emulated_lock.h"
#include "transport/lock_holder.h"

namespace orbitrack::hid {

namespace {

class EmulatedReceiverLock final : public ReceiverLock {
 public:
  explicit EmulatedReceiverLock(UniqueFd socket) : socket_(std::move(socket)) {}

 private:
  UniqueFd socket_;
};

// The lock's address: the emulator's key hashed (a socket name is short), then the receiver.
sockaddr_un receiverLockAddress(const std::string& emulatorKey, const std::string& receiver, socklen_t& length) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
  for (const unsigned char c : emulatorKey) hash = (hash ^ c) * 0x100000001b3ULL;
  char name[sizeof(sockaddr_un::sun_path)];
  const int n = std::snprintf(name, sizeof name, "orbitrack-receiver-lock/%016llx/%s",
                              static_cast<unsigned long long>(hash), receiver.c_str());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract: a leading zero byte, then the name (not zero-terminated; cut to the room there is).
  const std::size_t size = std::min(static_cast<std::size_t>(std::max(n, 0)), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name, size);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return address;
}

// The holder of a taken lock address; busy with the holder unknown when it does not answer.
OpenError emulatedLockHolder(const sockaddr_un& address, socklen_t length, bool& gone) {
  gone = false;
  OpenError error{OpenFailure::busy, EADDRINUSE};
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return error;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // Refused: the holder has just let go. Anything else (a full queue): busy, holder unknown.
    gone = errno == ECONNREFUSED;
    return error;
  }
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0) {
    error.holderPid = credentials.pid;
    error.holderProgram = programNameOf(credentials.pid);
  }
  return error;
}

}  // namespace

ReceiverLockResult lockEmulatedReceiver(const std::string& emulatorKey, const std::string& receiver) {
  socklen_t length = 0;
  const sockaddr_un address = receiverLockAddress(emulatorKey, receiver, length);
  // A holder that ends between our bind and our connect frees the name: bind again (twice at most).
  for (int attempt = 0;; ++attempt) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return ReceiverLockResult::failed(openErrorFromErrno(errno));
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      if (::listen(socket.get(), SOMAXCONN) != 0) return ReceiverLockResult::failed(openErrorFromErrno(errno));
      return ReceiverLockResult::taken(std::make_unique<EmulatedReceiverLock>(std::move(socket)));
    }
    if (errno != EADDRINUSE) return ReceiverLockResult::failed(openErrorFromErrno(errno));
    bool gone = false;
    OpenError busy = emulatedLockHolder(address, length, gone);
    if (!gone || attempt >= 2) return ReceiverLockResult::failed(std::move(busy));
  }
}

}  // namespace orbitrack::hid
