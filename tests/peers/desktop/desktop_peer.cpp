// desktop_peer: a simulated desktop client for the panic alarm service.
//
//   desktop_peer [--host H] --port P --id ID --name NAME [--lf] [--bytewise] ACTION...
//     actions: poll, wait (long poll until something other than 200/208),
//              settings, background, upgrade, clients, help, quit,
//              alarm=TEXT, disarm=ID, raw=LINE, sleep=MS (a pause, as a real
//              client makes between its polls),
//              fault=lf|never-read|reset|long64k|long1m|endless|garbage|halfline
//   desktop_peer [--host H] --port P --load N [--id-pattern %d] [--first-id 1] [--seconds S]
//   desktop_peer [--host H] --port P --flood N [--flood-kind handshake|connect|silent|badname] [--id ID]
//   desktop_peer --write-pe PATH a.b.c.d | --write-pe-translation PATH a.b.c.d | --write-pe-noversion PATH
//
// Every reply is printed as "<code> <text>"; load events as
// "<client> <code> <monotonic ns> <text>".
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DesktopClient.h"
#include "DesktopLoad.h"
#include "PeImage.h"

using namespace vorlak::desktoppeer;

namespace {

// Prints each reply line as "<code> <text>", or only the code when the reply has no lines. When
// the answer carries a stream, only its byte count is shown.
void Print(const Answer& a) {
    if (a.reply.lines.empty()) std::cout << a.reply.code << "\n";
    for (const auto& l : a.reply.lines) std::cout << a.reply.code << " " << l << "\n";
    if (a.stream) std::cout << "  [stream " << a.stream->size() << " bytes]\n";
    std::cout.flush();
}

// Returns exit code 2, which sets a usage error apart from a failed run (1) and a success (0).
int Usage() {
    std::cerr << "usage: desktop_peer [--host H] --port P --id ID --name NAME [--lf] [--bytewise] ACTION...\n"
                 "       desktop_peer [--host H] --port P --load N [--id-pattern P] [--first-id N] [--seconds S]\n"
                 "       desktop_peer [--host H] --port P --flood N [--flood-kind K] [--id ID]\n"
                 "       desktop_peer --write-pe PATH a.b.c.d | --write-pe-translation PATH a.b.c.d\n"
                 "       desktop_peer --write-pe-noversion PATH\n";
    return 2;
}

// Accepts exactly four dot-separated unsigned numbers, each at most 65535 so it fits uint16_t. For
// example "1.2.3" or "1.2.3.70000" return false and leave v unchanged.
bool ParseVersion(const std::string& s, FileVersion& v) {
    unsigned a, b, c, d;
    if (std::sscanf(s.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a > 65535 || b > 65535 || c > 65535 ||
        d > 65535)
        return false;
    v = FileVersion{uint16_t(a), uint16_t(b), uint16_t(c), uint16_t(d)};
    return true;
}

// Sends one misbehaving input chosen by kind, then waits up to the client's time-out for the
// service to close. It reports how many bytes came in meanwhile. An unknown kind throws, and main
// turns that into exit code 1.
void Fault(DesktopClient& c, const std::string& kind) {
    // "lf" ends the command with a bare LF instead of CRLF, and reads the reply so the service's
    // answer to that line is printed.
    if (kind == "lf") {
        c.SendRaw("Poll\n");
        Print(Answer{c.ReadReply(), {}, 0});
    } else if (kind == "never-read") {
        c.SendWithoutReading("GetBackground", 100000);
    } else if (kind == "reset") {
        c.SendRaw("GetBackground\r\n");
        c.ReadThenReset(8);
    } else if (kind == "long64k") {
        c.SendLongLine(64 * 1024, true);
    } else if (kind == "long1m") {
        c.SendLongLine(1024 * 1024, true);
    } else if (kind == "endless") {
        // Sends at most 1 << 30 bytes (1 GiB) for up to 60000 ms, and prints how many went out and
        // whether the service ended it first.
        auto r = c.SendEndlessLine(size_t(1) << 30, 60000);
        std::cout << "sent " << r.sent << (r.closedByService ? ", closed by the service\n" : "\n");
    } else if (kind == "garbage") {
        c.SendRaw(DesktopClient::Garbage(1, 4096));
    } else if (kind == "halfline") {
        // A command without any line end, so the service is left holding half a line.
        c.SendRaw("Pol");
    } else {
        throw std::runtime_error("unknown fault " + kind);
    }
    std::string got;
    // After timeoutMs without a close this prints "still open"; got then holds whatever arrived in
    // the meantime.
    bool closed = c.WaitClosed(c.Options().timeoutMs, &got);
    std::cout << (closed ? "closed by the service" : "still open") << " after " << got.size() << " more bytes\n";
}

}  // namespace

// Flags without a value (--lf, --bytewise) set client options. The --write-pe forms write a file
// from their next one or two arguments and exit at once. Any other "--name" takes the following
// argument as opt["name"], and one left at the end with no value is a usage error. Everything else
// is an action, run in the given order.
int main(int argc, char** argv) {
    std::map<std::string, std::string> opt;
    std::vector<std::string> actions;
    ClientOptions co;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--lf") co.lfOnly = true;
        else if (a == "--bytewise") co.byteAtATime = true;
        else if ((a == "--write-pe" || a == "--write-pe-translation") && i + 2 < argc) {
            FileVersion v;
            // A version that ParseVersion rejects writes no file.
            if (!ParseVersion(argv[i + 2], v)) return Usage();
            WriteFileBytes(argv[i + 1], a == "--write-pe" ? PeImageWithVersion(v) : PeImageWithVersionAndTranslation(v));
            return 0;
        } else if (a == "--write-pe-noversion" && i + 1 < argc) {
            WriteFileBytes(argv[i + 1], PeImageWithoutVersion());
            return 0;
        } else if (a.rfind("--", 0) == 0 && i + 1 < argc) opt[a.substr(2)] = argv[++i];
        else if (a.rfind("--", 0) == 0) return Usage();
        else actions.push_back(a);
    }
    if (!opt.count("port")) return Usage();
    std::string host = opt.count("host") ? opt["host"] : "127.0.0.1";
    uint16_t port = uint16_t(std::stoi(opt["port"]));
    try {
        // Modes are checked in this order: load, flood, then a single client. So --load wins when
        // --flood is given too.
        if (opt.count("load")) {
            LoadOptions lo;
            lo.host = host;
            lo.port = port;
            lo.clients = std::stoul(opt["load"]);
            if (opt.count("id-pattern")) lo.idPattern = opt["id-pattern"];
            if (opt.count("first-id")) lo.firstId = std::stoi(opt["first-id"]);
            LoadRun run(lo);
            // The lock keeps each event line whole when OnEvent is called from more than one
            // thread.
            std::mutex out;
            run.OnEvent = [&](const LoadEvent& e) {
                std::lock_guard lock(out);
                std::cout << e.client << " " << e.code << " " << e.ns << " " << e.text << "\n" << std::flush;
            };
            // Start returns how many clients logged in. The run then lasts --seconds (default 60)
            // before Stop, and exits 0 only when all lo.clients logged in.
            size_t n = run.Start();
            std::cerr << n << " of " << lo.clients << " clients logged in\n";
            for (const auto& e : run.Errors()) std::cerr << e << "\n";
            int seconds = opt.count("seconds") ? std::stoi(opt["seconds"]) : 60;
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            run.Stop();
            return n == lo.clients ? 0 : 1;
        }
        if (opt.count("flood")) {
            FloodOptions fo;
            fo.host = host;
            fo.port = port;
            fo.connections = std::stoul(opt["flood"]);
            if (opt.count("id")) fo.idPattern = opt["id"];
            std::string k = opt.count("flood-kind") ? opt["flood-kind"] : "handshake";
            // Any flood-kind other than connect, silent or badname, including a misspelt one,
            // falls back to Handshake.
            fo.kind = k == "connect" ? FloodOptions::ConnectOnly
                      : k == "silent" ? FloodOptions::HoldSilent
                      : k == "badname" ? FloodOptions::BadName
                                       : FloodOptions::Handshake;
            FloodResult r = LoginFlood(fo);
            std::cout << "logged in " << r.loggedIn << ", refused " << r.refused << ", closed " << r.closed
                      << ", failed " << r.failed << "\n";
            for (const auto& e : r.errors) std::cout << "  " << e << "\n";
            // Only failed connections give exit 1; refused and closed ones are counted but do not
            // fail the run.
            return r.failed ? 1 : 0;
        }
        // The single-client mode needs both --id and --name; --port was already checked.
        if (!opt.count("id") || !opt.count("name")) return Usage();
        DesktopClient c(co);
        c.Connect(host, port);
        LoginResult r = c.Login(opt["id"], opt["name"]);
        std::cout << "version " << r.greeting.major << "." << r.greeting.minor << "\n";
        Print(Answer{r.reply, {}, 0});
        // A refused login prints its reply and ends with exit 1 before any action runs.
        if (!r.ok) return 1;
        for (const std::string& a : actions) {
            if (a == "poll") Print(c.Poll());
            else if (a == "wait") {
                // Long polls for up to 70000 ms. An empty result prints "nothing".
                auto ans = c.PollUntilEvent(70000);
                if (ans) Print(*ans);
                else std::cout << "nothing\n";
            } else if (a == "settings") Print(c.GetSettings());
            else if (a == "background") Print(c.GetBackground());
            else if (a == "upgrade") Print(c.Upgrade());
            else if (a == "clients") {
                Answer ans = c.GetClients();
                Print(ans);
                if (ans.stream) {
                    // The raw stream is decoded here into the own station id and one line per
                    // object.
                    ClientsList l = DecodeClientsList(*ans.stream);
                    std::cout << "  own station " << l.ownStationId << "\n";
                    for (const auto& o : l.objects)
                        std::cout << "  " << o.id << " " << o.typeName << " (" << o.body.size() << " bytes)\n";
                }
            } else if (a == "help") Print(c.Help());
            else if (a == "quit") Print(c.Quit());
            else if (a.rfind("alarm=", 0) == 0) Print(c.Alarm(a.substr(6)));
            else if (a.rfind("disarm=", 0) == 0) Print(c.DisarmPartition(a.substr(7)));
            else if (a.rfind("raw=", 0) == 0) Print(c.Command(a.substr(4)));
            else if (a.rfind("sleep=", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(a.substr(6))));
            else if (a.rfind("fault=", 0) == 0) Fault(c, a.substr(6));
            else return Usage();
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "desktop_peer: " << e.what() << "\n";
        return 1;
    }
}
