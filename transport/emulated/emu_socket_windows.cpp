// The emulated receiver link's sockets on Windows: loopback TCP over Winsock. Every socket is
// non-blocking. A wait for input ties the socket to an event (WSAEventSelect) and waits on it
// together with the WakeUp's event; a wait for output and a connect's outcome use select(), which
// also reports a refused connect (WSAPoll does not on some Windows versions).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <vector>

#include "core/ascii.h"
#include "transport/emulated/emu_socket.h"
#include "transport/emulated/emu_socket_address.h"

namespace orbitrack::emu {

namespace {

// Winsock is started once for the process and left to the process's end.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

DWORD waitTime(int timeoutMs) { return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs); }

// select() on one socket for writing (and for a failed connect); 1 ready, 0 time ran out,
// -1 failed, with the connect's error in *connectError when select named the socket as failed.
int selectWritable(SOCKET socket, int timeoutMs, int* connectError) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  timeval limit{};
  limit.tv_sec = timeoutMs / 1000;
  limit.tv_usec = (timeoutMs % 1000) * 1000;
  const int r = ::select(0, nullptr, &writable, &failed, timeoutMs < 0 ? nullptr : &limit);
  if (r <= 0) return r == 0 ? 0 : -1;
  if (FD_ISSET(socket, &failed)) {
    int code = 0;
    int length = sizeof code;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length) != 0) {
      code = ::WSAGetLastError();
    }
    if (connectError != nullptr) *connectError = code != 0 ? code : WSAECONNREFUSED;
    return -1;
  }
  return 1;
}

Socket connectOne(const SocketAddress& address, const Deadline& deadline, int& error) {
  // Not inherited by the processes this one starts, as SOCK_CLOEXEC on POSIX.
  Socket socket(
      ::WSASocketW(address.storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket.valid()) {
    error = ::WSAGetLastError();
    return {};
  }
  u_long nonBlocking = 1;
  if (::ioctlsocket(socket.get(), FIONBIO, &nonBlocking) != 0) {
    error = ::WSAGetLastError();
    return {};
  }
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return socket;
  error = ::WSAGetLastError();
  if (error != WSAEWOULDBLOCK) return {};
  const int r = selectWritable(socket.get(), deadline.remainingMs(), &error);
  if (r == 1) return socket;
  if (r == 0) error = 0;
  return {};
}

}  // namespace

void Socket::reset(SocketHandle handle) {
  if (handle_ != kNoSocket) ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = handle;
}

int lastSocketError() { return ::WSAGetLastError(); }
int timedOutError() { return WSAETIMEDOUT; }

Socket connectTo(const EmulatorAddress& address, int timeoutMs, int* error) {
  int code = WSAEAFNOSUPPORT;
  if (address.tcp && winsockReady()) {
    const Deadline deadline(timeoutMs);
    for (const SocketAddress& candidate : loopbackAddresses(*address.tcp)) {
      Socket socket = connectOne(candidate, deadline, code);
      if (!socket.valid()) continue;
      sendWithoutDelay(socket.get());
      if (error != nullptr) *error = 0;
      return socket;
    }
  } else if (address.tcp) {
    code = WSANOTINITIALISED;
  }
  if (error != nullptr) *error = code;
  return {};
}

int listenerProblem(const EmulatorAddress& address) {
  // A loopback peer answers at once; time running out means a listener too busy to accept.
  int code = 0;
  // Windows itself retries a refused loopback connect for about two seconds before it says so.
  return connectTo(address, 3000, &code).valid() ? 0 : code;
}

Socket listenLoopback(TcpEndpoint& endpoint, int* error) {
  const auto fail = [&] {
    if (error != nullptr) *error = ::WSAGetLastError();
    return Socket();
  };
  if (!winsockReady()) return fail();
  SocketAddress address = loopbackAddresses(endpoint).front();  // localhost: 127.0.0.1
  const bool ipv6 = address.storage.ss_family == AF_INET6;
  Socket listener(
      ::WSASocketW(address.storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!listener.valid()) return fail();
  const SOCKET s = static_cast<SOCKET>(listener.get());
  // Windows lets another socket take a bound port with SO_REUSEADDR; this one keeps it to itself.
  const BOOL on = TRUE;
  (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (ipv6) (void)::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
  auto* raw = reinterpret_cast<sockaddr*>(&address.storage);
  if (::bind(s, raw, address.length) != 0 || ::listen(s, SOMAXCONN) != 0) return fail();
  int length = sizeof address.storage;
  if (::getsockname(s, raw, &length) != 0) return fail();
  endpoint.port =
      ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(raw)->sin6_port : reinterpret_cast<sockaddr_in*>(raw)->sin_port);
  endpoint.host = ipv6 ? LoopbackHost::ipv6 : LoopbackHost::ipv4;
  return listener;
}

Socket acceptOne(SocketHandle listener, int timeoutMs) {
  if (waitReadable(listener, kNoWake, timeoutMs) != WaitStatus::ready) return {};
  Socket socket(::accept(static_cast<SOCKET>(listener), nullptr, nullptr));
  u_long nonBlocking = 1;
  if (socket.valid() && ::ioctlsocket(static_cast<SOCKET>(socket.get()), FIONBIO, &nonBlocking) != 0) socket.reset();
  return socket;
}

void sendWithoutDelay(SocketHandle socket) {
  const BOOL on = TRUE;
  (void)::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                     sizeof on);
}

std::string connectProblemText(int systemCode) {
  switch (systemCode) {
    case 0: return "no answer in time";
    case WSAECONNREFUSED: return "connection refused";
    case WSAEACCES: return "permission denied";
    case WSAEAFNOSUPPORT: return "this system's sockets cannot reach that kind of address";
    case WSANOTINITIALISED: return "the system's sockets could not be started";
    default: break;
  }
  wchar_t* text = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(systemCode), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words;
  for (DWORD i = 0; i < n; ++i) {
    // The system's words are ASCII in every message this link can meet; others become '?'.
    const wchar_t c = text[i];
    if (c == L'\r' || c == L'\n') break;
    words += c < 0x80 ? static_cast<char>(c) : '?';
  }
  if (text != nullptr) ::LocalFree(text);
  while (!words.empty() && (words.back() == '.' || words.back() == ' ')) words.pop_back();
  return words.empty() ? "socket error " + std::to_string(systemCode) : lowerAscii(words);
}

bool isConnectionRefused(int systemCode) { return systemCode == WSAECONNREFUSED; }

IoStatus sendSome(SocketHandle socket, const std::uint8_t* data, std::size_t length, std::size_t& count) {
  count = 0;
  const int chunk = static_cast<int>(std::min<std::size_t>(length, 1 << 20));
  const int n = ::send(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(data), chunk, 0);
  if (n > 0) {
    count = static_cast<std::size_t>(n);
    return IoStatus::done;
  }
  const int code = ::WSAGetLastError();
  if (n < 0 && code == WSAEWOULDBLOCK) return IoStatus::wouldBlock;
  return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN ? IoStatus::closed : IoStatus::failed;
}

IoStatus receiveSome(SocketHandle socket, std::uint8_t* data, std::size_t length, std::size_t& count) {
  count = 0;
  const int chunk = static_cast<int>(std::min<std::size_t>(length, 1 << 20));
  const int n = ::recv(static_cast<SOCKET>(socket), reinterpret_cast<char*>(data), chunk, 0);
  if (n > 0) {
    count = static_cast<std::size_t>(n);
    return IoStatus::done;
  }
  if (n == 0) return IoStatus::closed;
  const int code = ::WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return IoStatus::wouldBlock;
  return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN ? IoStatus::closed : IoStatus::failed;
}

WaitStatus waitReadable(SocketHandle socket, WakeUp::Native wake, int timeoutMs) {
  const SOCKET s = static_cast<SOCKET>(socket);
  WSAEVENT event = ::WSACreateEvent();
  if (event == WSA_INVALID_EVENT) return WaitStatus::failed;
  // FD_ACCEPT stands for input on a listener. FD_READ is level-triggered: input already there
  // signals the event at once. A stream that ended before this call is not announced again by
  // FD_CLOSE, so readiness is asked for once here as well.
  WaitStatus status = WaitStatus::failed;
  if (::WSAEventSelect(s, event, FD_READ | FD_CLOSE | FD_ACCEPT) == 0) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    const bool readyAlready = ::WSAPoll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLRDNORM)) != 0;
    const HANDLE handles[2] = {wake, event};
    const DWORD first = wake != nullptr ? 0 : 1;
    const DWORD count = 2 - first;
    // The wake-up comes first: when both are there, the wait ends (and is consumed) on it.
    switch (::WaitForMultipleObjects(count, handles + first, FALSE, readyAlready ? 0 : waitTime(timeoutMs))) {
      case WAIT_OBJECT_0: status = first == 0 ? WaitStatus::woken : WaitStatus::ready; break;
      case WAIT_OBJECT_0 + 1: status = WaitStatus::ready; break;
      case WAIT_TIMEOUT: status = readyAlready ? WaitStatus::ready : WaitStatus::timeout; break;
      default: break;
    }
    // Untied again; the socket stays non-blocking.
    (void)::WSAEventSelect(s, nullptr, 0);
  }
  ::WSACloseEvent(event);
  return status;
}

WaitStatus waitWritable(SocketHandle socket, int timeoutMs) {
  const int r = selectWritable(static_cast<SOCKET>(socket), timeoutMs, nullptr);
  return r > 0 ? WaitStatus::ready : r == 0 ? WaitStatus::timeout : WaitStatus::failed;
}

void shutdownBoth(SocketHandle socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

}  // namespace orbitrack::emu
