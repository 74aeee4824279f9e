// The addresses of a getaddrinfo result, for both sockets layers (POSIX and
// Winsock give the same structures). Include after the platform's own
// headers, which declare addrinfo and sockaddr_in6.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "net.h"

namespace postwire::net {

// IPv4 and IPv6 entries in the order given, each address once.
inline std::vector<Address> AddressesOf(const addrinfo* found) {
  std::vector<Address> list;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Address a;
    if (ai->ai_addr == nullptr) continue;
    if (ai->ai_family == AF_INET) {
      a = Ipv4Address(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      a.family = Family::kIpv6;
      std::memcpy(a.bytes.data(), &in6->sin6_addr, sizeof in6->sin6_addr);
      a.scopeId = in6->sin6_scope_id;
    } else {
      continue;
    }
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  }
  return list;
}

}  // namespace postwire::net
