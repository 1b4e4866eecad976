// The simulated core service as a program of its own: listens on a port,
// accepts logins, answers with a configuration text and an object list read
// from files, and prints every frame it sees.
//   core_peer [--port N] [--ini FILE] [--objects FILE] [--service N] [--password P] [--password-env VAR]
//             [--refuse TEXT]
// --password-env VAR takes the expected password from the environment
// variable VAR, so that it never shows on a command line.
// --service N answers GetSysObjects with the core's service object for service
// N (what the real core always holds for a service that logs in); it replaces
// --objects.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "CorePeer.h"
#include "Foundation/BaseProtocol.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

int main(int argc, char** argv) {
    using namespace vorlak::corepeer;
    uint16_t port = 4701;
    LoginPolicy login;
    std::string objects(4, '\0');
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--port")) port = uint16_t(std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--ini")) login.ini = ReadFile(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--objects")) objects = ReadFile(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--service")) objects = CoreServiceObjectList(std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--password")) login.expectedPassword = argv[i + 1];
        else if (!std::strcmp(argv[i], "--password-env")) {
            const char* v = std::getenv(argv[i + 1]);
            if (!v) {
                std::fprintf(stderr, "core_peer: %s is not set\n", argv[i + 1]);
                return 2;
            }
            login.expectedPassword = v;
        }
        else if (!std::strcmp(argv[i], "--refuse")) {
            login.mode = LoginPolicy::Refuse;
            login.message = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: core_peer [--port N] [--ini FILE] [--objects FILE] [--service N] [--password P] [--password-env VAR] [--refuse TEXT]\n");
            return 2;
        }
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    TCorePeer peer;
    peer.SetLogin(login);
    peer.SetObjects(objects);
    peer.OnFrame = [](const LoggedFrame& f) {
        std::printf("%u conn %d %s %s %s seq=%d target=%d len=%zu %s\n", f.tick, f.connection,
                    f.incoming ? "<-" : "->", f.kind.c_str(), f.name.c_str(), int(f.seq), int(f.target),
                    f.payload.size(), Hex(f.payload.substr(0, 64)).c_str());
        std::fflush(stdout);
    };
    peer.Start(port);
    std::printf("core peer listening on 127.0.0.1:%u\n", unsigned(peer.Port()));
    std::fflush(stdout);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.Stop();
    for (const auto& v : peer.Violations()) std::printf("violation: %s\n", v.c_str());
    return 0;
}
