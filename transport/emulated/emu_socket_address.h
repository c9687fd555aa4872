#pragma once
// The socket addresses of a loopback TCP endpoint, the same with POSIX sockets and Winsock: for
// the client's connect on both systems and the emulator's listener. Inside the emulated link only.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <vector>

#include "transport/emulated/emulator_address.h"

namespace orbitrack::emu {

#ifdef _WIN32
using AddressLength = int;
#else
using AddressLength = socklen_t;
#endif

struct SocketAddress {
  sockaddr_storage storage{};
  AddressLength length = 0;
};

// The addresses to try, in order: localhost is 127.0.0.1, then ::1 (never looked up, so that no
// hosts file can send it elsewhere).
inline std::vector<SocketAddress> loopbackAddresses(const TcpEndpoint& endpoint) {
  std::vector<SocketAddress> list;
  if (endpoint.host != LoopbackHost::ipv6) {
    SocketAddress a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(endpoint.port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length = sizeof(sockaddr_in);
    list.push_back(a);
  }
  if (endpoint.host != LoopbackHost::ipv4) {
    SocketAddress a;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(endpoint.port);
    in6->sin6_addr = in6addr_loopback;
    a.length = sizeof(sockaddr_in6);
    list.push_back(a);
  }
  return list;
}

}  // namespace orbitrack::emu
