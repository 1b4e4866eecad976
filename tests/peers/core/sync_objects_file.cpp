// sync_objects_file: writes the object list the simulated core hands the
// synchronization service at login ("GetSysObjects" reply data), for
// core_peer --objects FILE in demo runs: the service's own service object
// (id 3), then the sync systems and departments named on the command line.
//
// Usage: sync_objects_file OUT [options]
//   --sync-system ID:NAME:HOST:PORT:INTERVAL[:PASSWORD[:COLOUR]]
//                      a sync system (repeatable); COLOUR an integer, left out = none
//   --disabled ID      the sync system ID is disabled
//   --department ID:NAME[:M1,M2,...]
//                      a department with these member ids (repeatable)
//
// Example (two sync systems reached at the two simulated clients of the demo):
//   sync_objects_file /tmp/sync-objects.bin
//       --sync-system 10:Kasa:127.0.0.1:4702:1:s1:255
//       --sync-system 11:Sandelis:127.0.0.1:4703:1:s2
//   core_peer --port 4701 --objects /tmp/sync-objects.bin
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "CoreFrames.h"
#include "SyncObjects.h"

using namespace vorlak::corepeer;

namespace {

[[noreturn]] void Usage(const std::string& why) {
    std::fprintf(stderr, "sync_objects_file: %s (see the comment at the top of sync_objects_file.cpp)\n",
                 why.c_str());
    std::exit(2);
}

long Number(const std::string& text, long lo, long hi, const char* what) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno || end == text.c_str() || *end || v < lo || v > hi) Usage(std::string("bad ") + what + ": " + text);
    return v;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') Usage("the output file comes first");
    const long kMin = -2147483647L - 1, kMax = 2147483647L;
    std::vector<std::pair<int32_t, ObjectForm>> forms;
    std::map<int32_t, bool> disabled;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) Usage("missing value after " + a);
        std::string v = argv[++i];
        if (a == "--sync-system") {
            auto p = Split(v, ':');
            if (p.size() < 5 || p.size() > 7) Usage("--sync-system wants ID:NAME:HOST:PORT:INTERVAL[:PASSWORD[:COLOUR]]");
            SyncConfig c;
            c.host = p[2];
            c.port = int32_t(Number(p[3], kMin, kMax, "port"));
            c.interval = uint16_t(Number(p[4], 0, 65535, "interval"));
            if (p.size() > 5) c.password = p[5];
            if (p.size() > 6) c.color = VarInt32(int32_t(Number(p[6], kMin, kMax, "colour")));
            int32_t id = int32_t(Number(p[0], kMin, kMax, "id"));
            forms.emplace_back(id, SyncSystemForm(id, p[1], c));
        } else if (a == "--disabled") {
            disabled[int32_t(Number(v, kMin, kMax, "id"))] = true;
        } else if (a == "--department") {
            auto p = Split(v, ':');
            if (p.size() < 2 || p.size() > 3) Usage("--department wants ID:NAME[:M1,M2,...]");
            std::vector<int32_t> members;
            if (p.size() == 3 && !p[2].empty())
                for (const auto& m : Split(p[2], ',')) members.push_back(int32_t(Number(m, kMin, kMax, "member")));
            int32_t id = int32_t(Number(p[0], kMin, kMax, "id"));
            forms.emplace_back(id, DepartmentForm(id, p[1], members));
        } else {
            Usage("unknown option " + a);
        }
    }
    std::vector<std::string> actions{CoreServiceObjectList(3).substr(4)};  // the list's one action
    for (auto& [id, form] : forms) {
        if (disabled.count(id)) {
            SyncStatus off;
            off.flags = 0;
            form.enabled = false;
            form.status = EncodeSyncStatus(off);
        }
        actions.push_back(ListAdd(form));
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    std::string bytes = ObjectList(actions);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) Usage(std::string("cannot write ") + argv[1]);
    std::printf("%zu objects, %zu bytes written to %s\n", actions.size(), bytes.size(), argv[1]);
    return 0;
}
