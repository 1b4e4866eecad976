/*
 * Helpers for a test program that runs in namespaces of its own. UseSilentNameServer bind-mounts a
 * temporary resolver file over /etc/resolv.conf in a private mount namespace. SetLoopback flips
 * only the up flag of "lo". WaitUntil polls a predicate every 5 ms until a deadline.
 */
#include "Namespaces.h"

#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace vorlak::gone {

int gNamespaceError = 0;
int gResolverError = 0;

int UseSilentNameServer() {
    if (::unshare(CLONE_NEWNS) != 0) return errno;
    // mounts made here stay in this namespace
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    char path[] = "/tmp/gone-resolv-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return errno;
    // With kResolverWaitSeconds 6 this reads "options timeout:6 attempts:1".
    const std::string text = "nameserver 127.0.0.1\noptions timeout:" + std::to_string(kResolverWaitSeconds) +
                             " attempts:1\n";
    bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    int err = written ? 0 : errno;
    ::close(fd);
    // The bind holds the file itself, so unlinking its temporary name afterwards leaves the mount
    // working.
    if (written && ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) err = errno;
    ::unlink(path);
    return err;
}

bool SetLoopback(bool up) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Reading the flags first means the write changes only IFF_UP.
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        if (up)
            ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
        else
            ifr.ifr_flags = short(ifr.ifr_flags & ~IFF_UP);
        ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(s);
    return ok;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a zero limit still asks once.
    return pred();
}

}  // namespace vorlak::gone
