// sync_client_peer: a simulated synchronization client for demo runs and
// manual tests. It listens on 127.0.0.1, lets the synchronization service
// connect, answers its commands and prints one line per event (never the
// password: only its length). Runs until SIGINT or SIGTERM.
//
// Usage: sync_client_peer [options]
//   --port N                listen on port N (default 4702; 0 = a free port, printed at start)
//   --password TEXT         refuse a service that sends another password ("Wrong password")
//   --version A.B.C         the three version words sent first (default 1.0.0)
//   --refuse REASON         refuse every opening exchange with REASON
//   --errors N              "SyncData": the error count (default 0)
//   --result TEXT           "SyncData": the result text (default "OK")
//   --messages TEXT         "SyncData": the messages text (left out by default)
//   --flag N                "GetChangeInfo": the flag byte (default 1)
//   --records TEXT          "GetChangeInfo": the log-record bytes (default none)
//   --add-department ID:NAME[:M1,M2,...]
//                           "GetChangeInfo": add (or update) a department with these members
//   --delete ID             "GetChangeInfo": delete the object ID
//   --changes-every-time    send the records and changes at every "GetChangeInfo"
//                           (default: with the first one only, later ones return none)
//   --config-reply TEXT     "Config": the reply data (default: the parameters echoed)
//   --silent COMMAND        never answer COMMAND (SyncData, GetChangeInfo, Config, Quit)
//   --fail COMMAND:TEXT     answer COMMAND with the error TEXT
//   --never-accept          listen with a full accept queue and never accept a connection
//
// Example (a second sync system of the demo):
//   sync_client_peer --port 4703 --password s3 --errors 2 --messages "2 rows skipped"
//                    --records rec --add-department 501:Kaunas:7,8
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "SyncClientPeer.h"
#include "SyncObjects.h"

using namespace vorlak;

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr, "sync_client_peer: %s (see the comment at the top of sync_client_peer.cpp)\n", why);
    std::exit(2);
}

long Number(const char* text, long lo, long hi, const char* what) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi) Usage(what);
    return v;
}

std::vector<std::string> Split(const std::string& s, char sep, size_t maxParts) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() + 1 < maxParts) {
        size_t p = s.find(sep, start);
        if (p == std::string::npos) break;
        parts.push_back(s.substr(start, p - start));
        start = p + 1;
    }
    parts.push_back(s.substr(start));
    return parts;
}

}  // namespace

int main(int argc, char** argv) {
    uint16_t port = 4702;
    bool neverAccept = false;
    bool everyTime = false;
    syncpeer::OpeningScript opening;
    syncpeer::SyncDataAnswer syncData;
    syncpeer::ChangeInfoAnswer changes;
    std::optional<std::string> configReply;
    std::vector<std::pair<std::string, syncpeer::ReplyScript>> replies;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--port") port = uint16_t(Number(value().c_str(), 0, 65535, "bad port"));
        else if (a == "--password") opening.expectedPassword = value();
        else if (a == "--version") {
            auto v = Split(value(), '.', 3);
            if (v.size() != 3) Usage("--version wants A.B.C");
            for (int k = 0; k < 3; ++k) opening.version[k] = uint16_t(Number(v[size_t(k)].c_str(), 0, 65535, "bad version"));
        } else if (a == "--refuse") {
            opening.mode = syncpeer::OpeningScript::Refuse;
            opening.reason = value();
        } else if (a == "--errors") syncData.errorCount = int32_t(Number(value().c_str(), -2147483647L - 1, 2147483647L, "bad --errors"));
        else if (a == "--result") syncData.resultText = value();
        else if (a == "--messages") syncData.messages = value();
        else if (a == "--flag") changes.flag = uint8_t(Number(value().c_str(), 0, 255, "bad --flag"));
        else if (a == "--records") changes.records = value();
        else if (a == "--add-department") {
            auto v = Split(value(), ':', 3);
            if (v.size() < 2) Usage("--add-department wants ID:NAME[:M1,M2,...]");
            std::vector<int32_t> members;
            if (v.size() == 3 && !v[2].empty())
                for (const auto& m : Split(v[2], ',', 1u << 20))
                    members.push_back(int32_t(Number(m.c_str(), -2147483647L - 1, 2147483647L, "bad member id")));
            int32_t id = int32_t(Number(v[0].c_str(), -2147483647L - 1, 2147483647L, "bad department id"));
            changes.actions += corepeer::ListAdd(corepeer::DepartmentForm(id, v[1], members));
        } else if (a == "--delete") {
            changes.actions += corepeer::ListDelete(int32_t(Number(value().c_str(), -2147483647L - 1, 2147483647L, "bad id")));
        } else if (a == "--changes-every-time") everyTime = true;
        else if (a == "--config-reply") configReply = value();
        else if (a == "--silent") replies.emplace_back(value(), syncpeer::ReplyScript::Of(syncpeer::ReplyScript::Silent));
        else if (a == "--fail") {
            auto v = Split(value(), ':', 2);
            if (v.size() != 2) Usage("--fail wants COMMAND:TEXT");
            replies.emplace_back(v[0], syncpeer::ReplyScript::Fail(v[1]));
        } else if (a == "--never-accept") neverAccept = true;
        else if (a == "--help" || a == "-h") Usage("usage");
        else Usage(("unknown option " + a).c_str());
    }

    syncpeer::TSyncClientPeer peer;
    peer.OnLine = [&peer](const std::string& line) {
        std::printf("[%8.3f] %s\n", peer.NowMs() / 1000.0, line.c_str());
        std::fflush(stdout);
    };
    peer.SetOpening(opening);
    peer.SetSyncData(syncData);
    peer.SetConfigReply(configReply);
    if (everyTime) {
        peer.SetChangeInfo(changes);
    } else {
        syncpeer::ChangeInfoAnswer none;
        none.flag = changes.flag;
        peer.SetChangeInfo(none);
        peer.QueueChangeInfo(changes);
    }
    for (auto& [name, script] : replies) peer.SetReply(name, script);

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        if (neverAccept) peer.StartNeverAccepting(port);
        else peer.Start(port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sync_client_peer: %s\n", e.what());
        return 1;
    }
    std::printf("sync_client_peer listening on 127.0.0.1:%u%s\n", unsigned(peer.Port()),
                neverAccept ? " (never accepting)" : "");
    std::fflush(stdout);
    while (!g_stop) ::usleep(100 * 1000);
    peer.Stop();
    for (const auto& v : peer.Violations()) std::printf("violation: %s\n", v.c_str());
    return 0;
}
