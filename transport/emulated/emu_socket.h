#pragma once
// The few socket calls the emulated receiver link makes, with a POSIX side (Unix and TCP sockets)
// and a Windows side (Winsock, TCP only: Wine's Winsock has no AF_UNIX). emu_wire.cpp builds the
// frames' sending and receiving on them once for both systems.
//
// Sockets made here are non-blocking; sendSome and receiveSome never wait on either system (on
// POSIX also on a blocking socket, such as one the emulator's server accepted), and the waits
// are separate calls. A wait for input also ends on a WakeUp, as every back end's reads do.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "transport/emulated/emulator_address.h"
#include "transport/wake_up.h"

namespace orbitrack::emu {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // SOCKET
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};
inline constexpr WakeUp::Native kNoWake = nullptr;
#else
using SocketHandle = int;  // file descriptor
inline constexpr SocketHandle kNoSocket = -1;
inline constexpr WakeUp::Native kNoWake = -1;
#endif

// A time limit of timeoutMs from now (-1: none), for the waits of a call that waits more than once.
class Deadline {
 public:
  explicit Deadline(int timeoutMs)
      : limited_(timeoutMs >= 0),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(limited_ ? timeoutMs : 0)) {}
  // Milliseconds left (0 once passed); -1 without a limit.
  [[nodiscard]] int remainingMs() const {
    if (!limited_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }

 private:
  bool limited_;
  std::chrono::steady_clock::time_point end_;
};

// An owned socket: closed when the owner goes, moved but never copied.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketHandle handle) : handle_(handle) {}
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  [[nodiscard]] SocketHandle get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != kNoSocket; }
  SocketHandle release() { return std::exchange(handle_, kNoSocket); }
  void reset(SocketHandle handle = kNoSocket);

 private:
  SocketHandle handle_ = kNoSocket;
};

// The system's code of the last failed socket call on this thread (errno, or WSAGetLastError()).
[[nodiscard]] int lastSocketError();
// The system's code for a socket operation that ran out of time (ETIMEDOUT, WSAETIMEDOUT).
[[nodiscard]] int timedOutError();

// Connects to the address within timeoutMs (-1: no limit). Invalid when it cannot, with the
// system's code in *error when given (0 when time ran out). TCP sockets send without delay
// (TCP_NODELAY): every report is a small frame that must go at once. On Windows a Unix path
// fails with the code for an unsupported address family.
[[nodiscard]] Socket connectTo(const EmulatorAddress& address, int timeoutMs, int* error = nullptr);

// Whether this system's programs reach an emulator on a Unix socket path (not on Windows).
#ifdef _WIN32
inline constexpr bool kUnixSocketsReachable = false;
#else
inline constexpr bool kUnixSocketsReachable = true;
#endif

// Whether an emulator listens at the address, found out without waiting long: 0 when one does
// (or when it cannot be told: a listener with a full queue is there all the same), else the
// system's code. On POSIX a path with no socket at it gives ENOENT or ENOTSOCK.
[[nodiscard]] int listenerProblem(const EmulatorAddress& address);

// A listening TCP socket on the endpoint's loopback address (localhost: 127.0.0.1), never on any
// other: an emulator serves this machine only. endpoint gets the port it got (for port 0) and, for
// localhost, the address taken. Invalid when it cannot, with the system's code in *error.
[[nodiscard]] Socket listenLoopback(TcpEndpoint& endpoint, int* error = nullptr);
// Takes one connection from a listener within timeoutMs (-1: no limit); invalid when none came.
[[nodiscard]] Socket acceptOne(SocketHandle listener, int timeoutMs);

// Turns Nagle's algorithm off on a TCP socket (the emulator's accepted connections).
void sendWithoutDelay(SocketHandle socket);

// Why a connection to an emulator failed, in a few plain words (lower case).
[[nodiscard]] std::string connectProblemText(int systemCode);
// Whether the code says that nothing listens there (the port or the socket file is not served).
[[nodiscard]] bool isConnectionRefused(int systemCode);

enum class IoStatus {
  done,        // count bytes moved (at least one)
  wouldBlock,  // nothing can move now
  closed,      // the peer ended the stream (or reset it)
  failed,      // another error
};
[[nodiscard]] IoStatus sendSome(SocketHandle socket, const std::uint8_t* data, std::size_t length, std::size_t& count);
[[nodiscard]] IoStatus receiveSome(SocketHandle socket, std::uint8_t* data, std::size_t length, std::size_t& count);

enum class WaitStatus {
  ready,  // readable (or at its end) / writable
  woken,  // the wake-up came first; on Windows the wait has consumed it
  timeout,
  failed,
};
// Waits up to timeoutMs (-1: no limit) until the socket has input or has ended, or until wake
// (kNoWake for none) is signalled; the wake-up wins when both are there.
[[nodiscard]] WaitStatus waitReadable(SocketHandle socket, WakeUp::Native wake, int timeoutMs);
// Waits up to timeoutMs (-1: no limit) until the socket takes more output.
[[nodiscard]] WaitStatus waitWritable(SocketHandle socket, int timeoutMs);

// Ends both directions: a peer sees the end, and a wait on this socket in another thread ends.
// The socket stays open until its owner closes it.
void shutdownBoth(SocketHandle socket);

}  // namespace orbitrack::emu
