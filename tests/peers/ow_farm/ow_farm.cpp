// A farm of simulated 1-Wire adapters (see OwFarm.h for the control lines).
//
//   ow_farm [--control PORT] [--script FILE]
//
// --control listens for control connections on 127.0.0.1:PORT (0 or
// absent: any free port); --script runs the lines of FILE first (blank lines
// and lines starting with "#" are skipped) and stops at the first refused
// one. The program prints each script reply, then "CONTROL <port>", and runs
// until it is interrupted or its standard input closes when --stdin is given:
//
//   ow_farm --stdin    also takes control lines from standard input and
//                      answers on standard output; end of input stops it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "OwFarm.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
    std::fprintf(stderr, "usage: ow_farm [--control PORT] [--script FILE] [--stdin]\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string script;
    bool fromStdin = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--control" && i + 1 < argc) {
            try {
                port = std::stoi(argv[++i]);
            } catch (const std::exception&) {
                return Usage();
            }
            if (port < 0 || port > 65535) return Usage();
        } else if (a == "--script" && i + 1 < argc) {
            script = argv[++i];
        } else if (a == "--stdin") {
            fromStdin = true;
        } else {
            return Usage();
        }
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGPIPE, SIG_IGN);

    vorlak::farm::Farm farm;
    if (!script.empty()) {
        std::ifstream in(script);
        if (!in) {
            std::fprintf(stderr, "ow_farm: cannot read %s\n", script.c_str());
            return 1;
        }
        std::string line;
        while (std::getline(in, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
                continue;
            std::string reply = farm.Execute(line);
            std::printf("%s\n", reply.c_str());
            if (reply.rfind("OK", 0) != 0) {
                std::fprintf(stderr, "ow_farm: %s: %s\n", line.c_str(), reply.c_str());
                return 1;
            }
        }
    }
    uint16_t control = 0;
    try {
        control = farm.StartControl(uint16_t(port));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ow_farm: %s\n", e.what());
        return 1;
    }
    std::printf("CONTROL %u\n", unsigned(control));
    std::fflush(stdout);
    if (fromStdin) {
        std::string line;
        while (!g_stop && std::getline(std::cin, line)) {
            std::printf("%s\n", farm.Execute(line).c_str());
            std::fflush(stdout);
        }
        return 0;
    }
    while (!g_stop) ::pause();
    return 0;
}
