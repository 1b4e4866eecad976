/*
 * Wraps the C library's resolver and connect() for a 28-byte union that holds an IPv4 or an IPv6
 * socket address. SockConnect takes its length from SockAddrLength, which goes by the stored
 * family. ResolveAddress copies the first getaddrinfo result into the union, turning the wildcard
 * and loopback texts into a null node. ResolveAddressEx calls it for one family, or for both in a
 * chosen order. ListHostAddresses turns each result of a lookup into numeric text, filtered by
 * family.
 */
#include "Sockets/uWinSock.h"

#include <arpa/inet.h>

#include <cstring>

namespace vorlak {

const in6_addr in6addr_unspecified_v = {};
// The address ::1: fifteen zero bytes, then 1 in the last byte.
const in6_addr in6addr_loopback_v = [] {
    in6_addr a = {};
    a.s6_addr[15] = 1;
    return a;
}();

int32_t SockAddrLength(const TSockAddr& address) {
    switch (address.sa.sa_family) {
        case AF_INET: return int32_t(sizeof(sockaddr_in));
        case AF_INET6: return int32_t(sizeof(sockaddr_in6));
        default: return 0;
    }
}

int SockConnect(int socket, const TSockAddr& address) {
    return ::connect(socket, &address.sa, socklen_t(SockAddrLength(address)));
}

int32_t ResolveAddress(const std::string& host, const std::string& service, const addrinfo& hintsIn,
                       TSockAddr& address) {
    std::memset(&address, 0, sizeof address);
    addrinfo hints = hintsIn;
    // The caller's pointer fields are cleared because getaddrinfo expects them null in hints.
    hints.ai_addr = nullptr;
    hints.ai_canonname = nullptr;
    hints.ai_next = nullptr;
    const char* node = host.c_str();
    const char* serv = service.c_str();
    // A raw socket has no port, so the service is dropped and any socket type and protocol are
    // accepted; only the host is looked up.
    if (hints.ai_socktype == SOCK_RAW) {
        hints.ai_socktype = 0;
        hints.ai_protocol = 0;
        serv = nullptr;
    } else if (host == "0.0.0.0" || host == "::0") {
        // With a null node, AI_PASSIVE gives the wildcard address; without it, as in the loopback
        // branch, getaddrinfo gives the loopback address, in both cases with the service's port.
        hints.ai_flags |= AI_PASSIVE;
        node = nullptr;
    } else if (host == "127.0.0.1" || host == "::1") {
        node = nullptr;
    }
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(node, serv, &hints, &result);
    if (rc == 0 && result) {
        // Only the first result is kept, and the copy is clipped to the union's 28 bytes.
        size_t len = result->ai_addrlen;
        if (len > sizeof address) len = sizeof address;
        std::memcpy(&address, result->ai_addr, len);
    }
    if (result) ::freeaddrinfo(result);
    return rc;
}

int32_t ResolveAddressEx(TSockAddr& address, const std::string& host, const std::string& service,
                         int32_t family, int32_t protocol, int32_t sockType, bool preferIPv4) {
    addrinfo hints = {};
    hints.ai_socktype = sockType;
    hints.ai_protocol = protocol;
    if (family != 0) {
        hints.ai_family = family;
        return ResolveAddress(host, service, hints, address);
    }
    // With preferIPv4 true the order is AF_INET, then AF_INET6. The first family that resolves
    // wins; otherwise the second family's code is returned.
    const int order[2] = {preferIPv4 ? AF_INET : AF_INET6, preferIPv4 ? AF_INET6 : AF_INET};
    int32_t rc = EAI_FAMILY;
    for (int f : order) {
        hints.ai_family = f;
        rc = ResolveAddress(host, service, hints, address);
        if (rc == 0) break;
    }
    return rc;
}

void ListHostAddresses(const std::string& host, int32_t family, int32_t sockType, int32_t protocol,
                       std::vector<std::string>& list) {
    list.clear();
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = sockType;
    hints.ai_protocol = protocol;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) {
        if (result) ::freeaddrinfo(result);
        return;
    }
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        // The lookup asks for every family, so the requested family is applied here; a family of 0
        // keeps both.
        if (ai->ai_family == AF_INET && family == AF_INET6) continue;
        if (ai->ai_family == AF_INET6 && family == AF_INET) continue;
        // 1025 bytes is the usual NI_MAXHOST room for a host text; an entry whose conversion fails
        // is skipped.
        char text[1025];
        if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST | NI_NUMERICSERV) == 0)
            list.emplace_back(text);
    }
    ::freeaddrinfo(result);
}

}  // namespace vorlak
