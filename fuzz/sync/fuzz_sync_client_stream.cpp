// Everything a synchronization client sends in one conversation (version,
// acceptance, reason, replies to "SyncData", "GetChangeInfo", "Config" and
// "Quit", foreign replies) as any bytes, over a real loopback connection:
// the service's side ends every command with a result or an error of the
// protocol's kinds, never a crash, a hang or an allocation above the limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "Sync/Synchronizer.h"

using namespace vorlak;

namespace {
int Listener(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(fd, 4);
    return fd;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint16_t port = 0;
    static int listener = Listener(port);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::thread peer([&] {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += size_t(n);
        }
        shutdown(fd, SHUT_WR);
        char sink[4096];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 2000) > 0 && recv(fd, sink, sizeof sink, 0) > 0) {
        }
        close(fd);
    });
    {
        TSyncLink link;
        link.Protocol().Connection().MaxReadLength = 1 << 20;
        TSyncLinkParams params;
        params.Id = 7;
        params.Host = "127.0.0.1";
        params.Port = port;
        params.Password = "pw";
        params.ConfigText = std::make_shared<const std::string>("[A]\r\nx=1\r\n\r\n");
        try {
            link.Open(params);
            try {
                link.SyncData();
            } catch (const Exception&) {
            }
            TLogRecords records(32);
            TBufferProtocol changes(32);
            try {
                link.ChangeInfo(records, changes);
            } catch (const Exception&) {
            }
            TBufferProtocol config(32), reply(32);
            config.WriteBytes("abc");
            try {
                link.Config(config, reply);
            } catch (const Exception&) {
            }
            if (link.Protocol().Sequence() == 0) std::abort();
        } catch (const Exception&) {
        }
        link.Close(true);
    }
    peer.join();
    return 0;
}
