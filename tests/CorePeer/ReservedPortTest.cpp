// Ports the tests hold for refusals and for listeners that come and go: a
// connect is refused while nothing of the test listens, and no other socket
// of the machine takes the port meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "CorePeer.h"
#include "testutil/Loopback.h"

namespace vorlak::testutil {
namespace {

// 0 when a connect to the port succeeds, else its errno.
int ConnectError(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddress(port);
    int error = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    close(fd);
    return error;
}

// A socket bound to the port and listening (reuse: with SO_REUSEADDR), or -errno.
int Listen(uint16_t port, bool reuse) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = LoopbackAddress(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        int error = errno;
        close(fd);
        return -error;
    }
    return fd;
}

TEST(ReservedPort, RefusesConnectsAndLetsOnlyAReusingListenerIn) {
    TReservedPort held;
    ASSERT_NE(held.Port(), 0);
    EXPECT_EQ(ConnectError(held.Port()), ECONNREFUSED);

    // what another test's listener or the system's choice of a free port meets
    EXPECT_EQ(Listen(held.Port(), false), -EADDRINUSE);

    // a service's own listener (SO_REUSEADDR) listens while the port is held
    int own = Listen(held.Port(), true);
    ASSERT_GE(own, 0) << "errno " << -own;
    EXPECT_EQ(ConnectError(held.Port()), 0);
    EXPECT_EQ(Listen(held.Port(), true), -EADDRINUSE) << "a second listener beside it";
    close(own);
    EXPECT_EQ(ConnectError(held.Port()), ECONNREFUSED);
    EXPECT_EQ(Listen(held.Port(), false), -EADDRINUSE);
}

TEST(ReservedPort, AStoppedCoreKeepsItsPortUntilItStartsThereAgain) {
    corepeer::TCorePeer core;
    core.Start();
    const uint16_t port = core.Port();
    EXPECT_EQ(ConnectError(port), 0);
    core.Stop();
    EXPECT_EQ(ConnectError(port), ECONNREFUSED);
    EXPECT_EQ(Listen(port, false), -EADDRINUSE) << "another listener took the stopped core's port";
    core.Start(port);
    EXPECT_EQ(core.Port(), port);
    EXPECT_EQ(ConnectError(port), 0);
    core.Stop();
}

}  // namespace
}  // namespace vorlak::testutil
