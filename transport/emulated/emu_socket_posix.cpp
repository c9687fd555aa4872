// The emulated receiver link's sockets on POSIX: Unix domain and loopback TCP streams, poll().
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/ascii.h"
#include "transport/emulated/emu_socket.h"
#include "transport/emulated/emu_socket_address.h"

namespace orbitrack::emu {

namespace {

// poll() resumed after signals, with the time left recomputed.
int pollWithin(pollfd* fds, nfds_t count, const Deadline& deadline) {
  // The return value is poll()'s own: 0 when time ran out, -1 with errno still set for the caller.
  // Once the deadline has passed, the time left is 0 and poll() still looks once without waiting,
  // so a descriptor that is already ready gets reported.
  for (;;) {
    const int r = ::poll(fds, count, deadline.remainingMs());
    if (r >= 0 || errno != EINTR) return r;
  }
}

// One non-blocking connect, waited for until the deadline. 0, or the system's code (0 with an
// invalid socket when time ran out).
Socket connectOne(const SocketAddress& address, const Deadline& deadline, int& error) {
  // The local Socket owns the descriptor, so each early return below closes it. The error code is
  // saved before such a return because close() may change errno.
  Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) {
    error = errno;
    return {};
  }
  const auto* raw = reinterpret_cast<const sockaddr*>(&address.storage);
  for (;;) {
    if (::connect(socket.get(), raw, address.length) == 0) return socket;
    error = errno;
    // When the deadline ends this retry, error stays EAGAIN instead of becoming 0; listenerProblem
    // relies on that to tell a busy listener from an absent one.
    if (error == EAGAIN && address.storage.ss_family == AF_UNIX) {
      // A Unix listener with a full backlog: no readiness to wait for, so try again shortly.
      if (deadline.remainingMs() == 0) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // After EINTR the connect carries on in the kernel just as after EINPROGRESS, and calling
    // connect() again would only report EALREADY, so both go on to the wait.
    if (error != EINTR && error != EINPROGRESS) return {};
    break;
  }
  // The connect goes on by itself; wait for its outcome.
  pollfd p{socket.get(), POLLOUT, 0};
  const int r = pollWithin(&p, 1, deadline);
  if (r == 0) {
    // error still holds EINPROGRESS or EINTR from the connect above and must be cleared to mean a
    // timeout.
    error = 0;
    return {};
  }
  int code = 0;
  socklen_t length = sizeof code;
  // Writability only says that the attempt is over, also when it was refused; SO_ERROR holds the
  // result.
  if (r < 0 || ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &code, &length) != 0) {
    error = errno;
    return {};
  }
  if (code != 0) {
    error = code;
    return {};
  }
  return socket;
}

}  // namespace

// Takes ownership of the new handle, which must not be the one already held: that one is closed
// first.
void Socket::reset(SocketHandle handle) {
  if (handle_ != kNoSocket) ::close(handle_);
  handle_ = handle;
}

int lastSocketError() { return errno; }
int timedOutError() { return ETIMEDOUT; }

Socket connectTo(const EmulatorAddress& address, int timeoutMs, int* error) {
  const Deadline deadline(timeoutMs);
  int code = 0;
  // Reads code when called, so after several candidates the caller gets the last one's error: for
  // localhost, that of ::1.
  const auto fail = [&] {
    if (error != nullptr) *error = code;
    return Socket();
  };

  std::vector<SocketAddress> candidates;
  if (address.tcp) {
    candidates = loopbackAddresses(*address.tcp);
  } else {
    SocketAddress a;
    auto* un = reinterpret_cast<sockaddr_un*>(&a.storage);
    un->sun_family = AF_UNIX;
    code = ENAMETOOLONG;
    // The >= keeps a byte for the terminating zero, which the zero-initialised storage supplies.
    // With Linux's 108-byte sun_path, 107 characters pass and 108 are refused.
    if (address.unixPath.size() >= sizeof un->sun_path) return fail();
    code = ENOENT;
    if (address.unixPath.empty()) return fail();
    std::memcpy(un->sun_path, address.unixPath.data(), address.unixPath.size());
    a.length = sizeof(sockaddr_un);
    candidates.push_back(a);
  }
  for (const SocketAddress& candidate : candidates) {
    Socket socket = connectOne(candidate, deadline, code);
    if (!socket.valid()) continue;
    if (address.tcp) sendWithoutDelay(socket.get());
    if (error != nullptr) *error = 0;
    return socket;
  }
  return fail();
}

int listenerProblem(const EmulatorAddress& address) {
  if (!address.tcp) {
    // Checked before connecting because connect() on an ordinary file also reports a refusal,
    // which would hide the real reason.
    struct stat st {};
    if (::stat(address.unixPath.c_str(), &st) != 0) return errno;
    if (!S_ISSOCK(st.st_mode)) return ENOTSOCK;
  }
  // A loopback peer answers at once; time running out means a listener too busy to accept.
  int code = 0;
  // The probe's connection is a temporary, closed as soon as this condition is evaluated, so the
  // listener sees it come and go.
  if (connectTo(address, 1000, &code).valid()) return 0;
  return code == EAGAIN || code == EINTR ? 0 : code;
}

Socket listenLoopback(TcpEndpoint& endpoint, int* error) {
  // Reads errno at the call, so it must directly follow the failed call; it runs before the
  // listener's destructor closes the descriptor.
  const auto fail = [&] {
    if (error != nullptr) *error = errno;
    return Socket();
  };
  SocketAddress address = loopbackAddresses(endpoint).front();  // localhost: 127.0.0.1
  const bool ipv6 = address.storage.ss_family == AF_INET6;
  Socket listener(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return fail();
  // A port of an emulator that just ended (its connections in TIME_WAIT) can be taken again at
  // once; Linux still refuses a port that another socket listens on.
  const int on = 1;
  (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ipv6) (void)::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  auto* raw = reinterpret_cast<sockaddr*>(&address.storage);
  if (::bind(listener.get(), raw, address.length) != 0 || ::listen(listener.get(), SOMAXCONN) != 0) return fail();
  socklen_t length = sizeof address.storage;
  if (::getsockname(listener.get(), raw, &length) != 0) return fail();
  // For port 0 this is the port the kernel chose. endpoint is changed only here, after every call
  // has succeeded.
  endpoint.port =
      ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(raw)->sin6_port : reinterpret_cast<sockaddr_in*>(raw)->sin_port);
  endpoint.host = ipv6 ? LoopbackHost::ipv6 : LoopbackHost::ipv4;
  return listener;
}

Socket acceptOne(SocketHandle listener, int timeoutMs) {
  // The listener is made blocking, so this wait is what applies the time limit. A failed accept4
  // returns -1, which is kNoSocket and so an invalid Socket.
  if (waitReadable(listener, kNoWake, timeoutMs) != WaitStatus::ready) return {};
  return Socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

void sendWithoutDelay(SocketHandle socket) {
  const int on = 1;
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::string connectProblemText(int systemCode) {
  switch (systemCode) {
    case 0: return "no answer in time";
    case ENOENT: return "no such file";
    case ENOTSOCK: return "not a socket";
    case ECONNREFUSED: return "connection refused";
    case EACCES: return "permission denied";
    case ENAMETOOLONG: return "the path is too long for a socket";
    default: return lowerAscii(std::strerror(systemCode));
  }
}

bool isConnectionRefused(int systemCode) { return systemCode == ECONNREFUSED; }

IoStatus sendSome(SocketHandle socket, const std::uint8_t* data, std::size_t length, std::size_t& count) {
  count = 0;
  for (;;) {
    // MSG_NOSIGNAL: a closed peer gives an error, never SIGPIPE.
    const ssize_t n = ::send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      count = static_cast<std::size_t>(n);
      return IoStatus::done;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return IoStatus::wouldBlock;
    // A send that moves 0 bytes counts as failed, since done promises at least one.
    return n < 0 && (errno == EPIPE || errno == ECONNRESET) ? IoStatus::closed : IoStatus::failed;
  }
}

IoStatus receiveSome(SocketHandle socket, std::uint8_t* data, std::size_t length, std::size_t& count) {
  count = 0;
  for (;;) {
    const ssize_t n = ::recv(socket, data, length, MSG_DONTWAIT);
    if (n > 0) {
      count = static_cast<std::size_t>(n);
      return IoStatus::done;
    }
    // recv() also returns 0 for a zero-length buffer, so length must be above 0 or an open stream
    // would look closed.
    if (n == 0) return IoStatus::closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStatus::wouldBlock;
    return errno == ECONNRESET ? IoStatus::closed : IoStatus::failed;
  }
}

WaitStatus waitReadable(SocketHandle socket, WakeUp::Native wake, int timeoutMs) {
  const Deadline deadline(timeoutMs);
  pollfd fds[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
  const int r = pollWithin(fds, wake >= 0 ? 2 : 1, deadline);
  if (r < 0) return WaitStatus::failed;
  // The wake-up is only looked at, not read: until it is cleared elsewhere, each further wait with
  // it returns woken at once.
  if (wake >= 0 && (fds[1].revents & POLLIN)) return WaitStatus::woken;
  if (r == 0) return WaitStatus::timeout;
  if (fds[0].revents & POLLNVAL) return WaitStatus::failed;
  return WaitStatus::ready;  // POLLIN, POLLHUP or POLLERR: the next receive tells which
}

WaitStatus waitWritable(SocketHandle socket, int timeoutMs) {
  const Deadline deadline(timeoutMs);
  pollfd p{socket, POLLOUT, 0};
  const int r = pollWithin(&p, 1, deadline);
  if (r < 0 || (p.revents & POLLNVAL)) return WaitStatus::failed;
  // An error or hang-up also counts as ready; the next send reports it.
  return r == 0 ? WaitStatus::timeout : WaitStatus::ready;
}

// Unlike close(), this keeps the descriptor number from being reused while another thread still
// polls it; that thread's wait returns ready and its next receive finds the end.
void shutdownBoth(SocketHandle socket) { ::shutdown(socket, SHUT_RDWR); }

}  // namespace orbitrack::emu
