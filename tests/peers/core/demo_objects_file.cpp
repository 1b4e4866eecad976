// demo_objects_file: writes the object list the simulated core hands the
// panic alarm service or the 1-Wire service at login ("GetSysObjects" reply
// data), for core_peer --objects FILE in demo runs.
//
// Usage: demo_objects_file OUT panic [--station ID:INDEX[:NAME]]...
//          the panic alarm service's own object (id 8), then its stations
//        demo_objects_file OUT ow [--service ID] [--controller ID:NAME]...
//                                 [--node ID:CONTROLLER:ROM[:NAME]]...
//          the 1-Wire service's own object (default id 9), its controllers
//          and nodes (ROM: 16 hexadecimal digits, family code first)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "CoreFrames.h"
#include "OwCoreObjects.h"
#include "PanicObjects.h"

using namespace vorlak::corepeer;

namespace {

[[noreturn]] void Usage(const std::string& why) {
    std::fprintf(stderr, "demo_objects_file: %s (see the comment at the top of demo_objects_file.cpp)\n",
                 why.c_str());
    std::exit(2);
}

int32_t Number(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno || end == text.c_str() || *end || v < -2147483647L - 1 || v > 2147483647L)
        Usage(std::string("bad ") + what + ": " + text);
    return int32_t(v);
}

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return parts;
        start = p + 1;
    }
}

std::string Panic(int argc, char** argv) {
    std::vector<std::string> actions;
    for (int i = 3; i < argc; i += 2) {
        if (i + 1 >= argc || std::string(argv[i]) != "--station") Usage(std::string("unexpected ") + argv[i]);
        auto p = Split(argv[i + 1], ':');
        if (p.size() < 2 || p.size() > 3) Usage("--station wants ID:INDEX[:NAME]");
        StationConfig c;
        c.stationIdx = Number(p[1], "station index");
        actions.push_back(AddAction(Station(Number(p[0], "station id"),
                                            p.size() > 2 ? p[2] : "Station " + p[1], c)));
    }
    // [Int32 1][the service object's action]: its action goes first
    actions.insert(actions.begin(), CoreServiceObjectList(8).substr(4));
    return ObjectListData(actions);
}

std::string Ow(int argc, char** argv) {
    int32_t service = 9;
    std::vector<OwController> controllers;
    std::vector<OwNode> nodes;
    for (int i = 3; i < argc; i += 2) {
        std::string a = argv[i];
        if (i + 1 >= argc) Usage("missing value after " + a);
        auto p = Split(argv[i + 1], ':');
        if (a == "--service") {
            service = Number(argv[i + 1], "service id");
        } else if (a == "--controller") {
            if (p.size() != 2) Usage("--controller wants ID:NAME");
            OwController c;
            c.id = Number(p[0], "controller id");
            c.name = p[1];
            controllers.push_back(c);
        } else if (a == "--node") {
            if (p.size() < 3 || p.size() > 4) Usage("--node wants ID:CONTROLLER:ROM[:NAME]");
            OwNode n;
            n.id = Number(p[0], "node id");
            n.controllerId = Number(p[1], "controller id");
            n.rom = p[2];
            n.name = p.size() > 3 ? p[3] : "Node " + p[0];
            nodes.push_back(n);
        } else {
            Usage("unexpected " + a);
        }
    }
    return OwObjectList(service, controllers, nodes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) Usage("OUT and a kind (panic or ow) come first");
    std::string kind = argv[2];
    std::string data = kind == "panic" ? Panic(argc, argv) : kind == "ow" ? Ow(argc, argv) : (Usage("unknown kind " + kind), "");
    std::ofstream out(argv[1], std::ios::binary);
    out << data;
    if (!out.flush()) Usage(std::string("cannot write ") + argv[1]);
    return 0;
}
