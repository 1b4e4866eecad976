// Address helpers of the 1-Wire program's socket layer: address lengths,
// connect with the right length, name resolution into a fixed-size address.
//
// Family numbers are the system's own (AF_INET, AF_INET6). The sockets of the
// C library are always present, so there is nothing to bind at run time.
#pragma once

#include <netinet/in.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorlak {

// Room for an IPv4 or an IPv6 socket address (28 bytes).
union TSockAddr {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
};
static_assert(sizeof(TSockAddr) == 28, "socket address block is 28 bytes");

extern const in6_addr in6addr_unspecified_v;  // 16 zero bytes
extern const in6_addr in6addr_loopback_v;     // 15 zero bytes, then 1

// 16 for an IPv4 address, 28 for an IPv6 address, 0 for anything else.
int32_t SockAddrLength(const TSockAddr& address);
// connect() with the length from SockAddrLength; the C library's result (errno set on -1).
int SockConnect(int socket, const TSockAddr& address);

// Resolves host and service with the hints into Address (zeroed first); 0 or the resolver's code.
//  - hints asking for a raw socket: only the host is resolved;
//  - "0.0.0.0" / "::0": passive, only the service (the unspecified address);
//  - "127.0.0.1" / "::1": only the service (the loopback address).
int32_t ResolveAddress(const std::string& host, const std::string& service, const addrinfo& hints,
                       TSockAddr& address);
// Family 0 tries IPv4 then IPv6 (PreferIPv4) or the other way round.
int32_t ResolveAddressEx(TSockAddr& address, const std::string& host, const std::string& service,
                         int32_t family, int32_t protocol, int32_t sockType, bool preferIPv4);
// Numeric texts of every address of Host (IPv4 results skipped for AF_INET6, IPv6 for AF_INET).
void ListHostAddresses(const std::string& host, int32_t family, int32_t sockType, int32_t protocol,
                       std::vector<std::string>& list);

}  // namespace vorlak
