// The simulated DS2480B adapter as a program of its own, reachable over a
// pseudo-terminal and over TCP.
//
//   ds2480b_peer [--pty LINK] [--tcp PORT] [--pace] [--echo]
//                [--temp FAMILY:SERIAL:CELSIUS[:parasite]] [--counter SERIAL:A:B]
//                [--battery SERIAL:VDD:VAD:CELSIUS]
//
// --pty creates a pseudo-terminal and makes LINK a symbolic link to its
// device (point the serial device pattern at LINK's folder); --tcp listens on
// 127.0.0.1:PORT (0: any free port). The TCP password and the AES key come
// from the environment (VORLAK_PEER_PASSWORD, VORLAK_PEER_KEY), so they never
// show in a process list. The program prints "PTY <device>" and/or
// "TCP <port>" and runs until it is interrupted.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Ds2480bSim.h"
#include "Ds2480bTransport.h"

using namespace vorlak;

namespace {
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

std::vector<std::string> Fields(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(':', start);
        out.push_back(s.substr(start, p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

int Usage() {
    std::fprintf(stderr,
                 "usage: ds2480b_peer [--pty LINK] [--tcp PORT] [--pace] [--echo]\n"
                 "       [--temp FAMILY:SERIAL:CELSIUS[:parasite]] [--counter SERIAL:A:B]\n"
                 "       [--battery SERIAL:VDD:VAD:CELSIUS]\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    std::string ptyLink;
    int tcpPort = -1;
    bool pace = false, echo = false;
    sim::Ds2480bSim chip;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
                return argv[++i];
            };
            if (a == "--pty") {
                ptyLink = next();
            } else if (a == "--tcp") {
                tcpPort = std::stoi(next());
                if (tcpPort < 0 || tcpPort > 65535) throw std::invalid_argument("port out of range");
            } else if (a == "--pace") {
                pace = true;
            } else if (a == "--echo") {
                echo = true;
            } else if (a == "--temp") {
                auto f = Fields(next());
                if (f.size() < 3) throw std::invalid_argument("--temp FAMILY:SERIAL:CELSIUS");
                chip.AddTemperature(sim::MakeRom(uint8_t(std::stoul(f[0], nullptr, 16)), std::stoull(f[1])),
                                    std::stod(f[2]), f.size() > 3 && f[3] == "parasite");
            } else if (a == "--counter") {
                auto f = Fields(next());
                if (f.size() != 3) throw std::invalid_argument("--counter SERIAL:A:B");
                chip.AddCounter(sim::MakeRom(0x01, std::stoull(f[0])), std::stoi(f[1]), std::stoi(f[2]));
            } else if (a == "--battery") {
                auto f = Fields(next());
                if (f.size() != 4) throw std::invalid_argument("--battery SERIAL:VDD:VAD:CELSIUS");
                chip.AddBatteryMonitor(sim::MakeRom(0x26, std::stoull(f[0])), std::stod(f[1]), std::stod(f[2]),
                                       std::stod(f[3]));
            } else {
                return Usage();
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ds2480b_peer: %s\n", e.what());
        return Usage();
    }
    if (ptyLink.empty() && tcpPort < 0) return Usage();

    peer::TPeerModel model = echo ? peer::EchoModel()
                                  : peer::TPeerModel([&chip](std::string_view in, uint32_t now) { return chip.Feed(in, now); });
    peer::PeerOptions options;
    options.pace = pace;
    if (!echo) options.dropped = [&chip] { return chip.Dropped(); };

    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    std::unique_ptr<peer::PtyPeer> pty;
    std::unique_ptr<peer::TcpPeer> tcp;
    try {
        if (!ptyLink.empty()) {
            pty = std::make_unique<peer::PtyPeer>(model, options);
            ::unlink(ptyLink.c_str());
            if (::symlink(pty->SlavePath().c_str(), ptyLink.c_str()) != 0) {
                std::fprintf(stderr, "ds2480b_peer: cannot link %s: %s\n", ptyLink.c_str(), std::strerror(errno));
                return 1;
            }
            std::printf("PTY %s\n", pty->SlavePath().c_str());
        }
        if (tcpPort >= 0) {
            peer::TcpPeerOptions t;
            if (const char* pw = std::getenv("VORLAK_PEER_PASSWORD")) t.password = pw;
            if (const char* key = std::getenv("VORLAK_PEER_KEY")) t.keyText = key;
            tcp = std::make_unique<peer::TcpPeer>(model, t, options);
            std::printf("TCP %u\n", unsigned(tcp->Port()));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ds2480b_peer: %s\n", e.what());
        return 1;
    }
    std::fflush(stdout);
    while (!g_stop) ::pause();
    tcp.reset();
    pty.reset();
    if (!ptyLink.empty()) ::unlink(ptyLink.c_str());
    return 0;
}
