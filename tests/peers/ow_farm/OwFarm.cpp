/*
 * Runs a set of named simulated adapters, each a Ds2480bSim chip behind a PtyPeer or a TcpPeer,
 * and changes them through one-line text commands. Execute splits a line into words and runs it
 * under lock_. Every Refused or other exception becomes an "ERR ..." reply, so each command
 * answers with text. ControlLoop serves these commands over a loopback socket, and PulseLoop adds
 * counter pulses every 20 ms for the rates set by "rate". The lock order is lock_ then pulseLock_:
 * PulseLoop takes both, and commands touching rates_ take pulseLock_ while holding lock_.
 */
#include "OwFarm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vorlak::farm {

namespace {

// The longest command line accepted, enforced both in Execute and on ControlLoop's input buffer.
constexpr size_t kMaxLine = 4096;
// Upper bound for the count of the bus command.
constexpr int kMaxBus = 1000;

// Errors meant for the user: Execute shows their text alone after ERR, while other exceptions get
// the command word in front.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Splits on whitespace; runs of spaces or tabs give no empty words.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The whole text must parse in the given base and range. "12x", "" and overflow are refused, and
// with lo=0 and hi=255 so is "256".
int64_t Integer(const std::string& s, int64_t lo, int64_t hi, int base = 10) {
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, base);
    if (s.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) throw Refused("bad number: " + s);
    return v;
}

// Also refuses infinities and NaN, so later range checks compare real numbers.
double Real(const std::string& s) {
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !std::isfinite(v)) throw Refused("bad number: " + s);
    return v;
}

// Only "0" or "1" are accepted.
bool Flag(const std::string& s) { return Integer(s, 0, 1) == 1; }

sim::RomCode Rom(const std::string& s) {
    // Exactly 16 hex digits, two per byte in text order, so the first pair lands in rom[0].
    if (s.size() != 16) throw Refused("bad rom: " + s);
    sim::RomCode rom{};
    for (size_t i = 0; i < 8; ++i) rom[i] = uint8_t(Integer(s.substr(2 * i, 2), 0, 255, 16));
    return rom;
}

// \r, \n, \\ and \xHH in a reply text.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash as the last character is kept as it is.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'r') out += '\r';
        else if (c == 'n') out += '\n';
        else if (c == '\\') out += '\\';
        else if (c == 'x' && i + 2 < s.size()) {
            out += char(Integer(s.substr(i + 1, 2), 0, 255, 16));
            i += 2;
        } else
            throw Refused("bad escape in " + s);
    }
    return out;
}

bool ValidName(const std::string& s) {
    // Names are 1 to 64 letters, digits, _ or -, so each stays a single word in the adapters
    // reply.
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

bool IsTemperatureFamily(uint8_t f) { return f == 0x10 || f == 0x22 || f == 0x28 || f == 0x41 || f == 0x42; }

// Advances the state and mixes it into a 64-bit value. The same seed always gives the same
// sequence, so a bus command with a given seed draws the same serials.
uint64_t SplitMix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

// One simulated adapter. The chip is made with the adapter, and the transport's model and
// callbacks hold a raw pointer to it.
struct Farm::Adapter {
    std::string name;
    std::unique_ptr<sim::Ds2480bSim> chip = std::make_unique<sim::Ds2480bSim>();
    std::unique_ptr<peer::PtyPeer> pty;
    std::unique_ptr<peer::TcpPeer> tcp;
    std::string link;  // the pty's symbolic link
    bool pending = false;

    // The adapter command stores an adapter with exactly one of pty or tcp set; this returns that
    // one.
    peer::PeerBase& Transport() {
        if (pty) return *pty;
        return *tcp;
    }
    // Stops the transports, whose threads call into the chip, before any member is destroyed; the
    // symbolic link is removed last.
    ~Adapter() {
        tcp.reset();
        pty.reset();
        if (!link.empty()) ::unlink(link.c_str());
    }
};

// The pulse thread starts with the farm; the control thread starts only in StartControl.
Farm::Farm() { pulseThread_ = std::thread([this] { PulseLoop(); }); }

// Stops the pulse thread through stopping_ and the control thread through its wake pipe. Both are
// joined before the adapters are destroyed, so neither can reach a destroyed chip.
Farm::~Farm() {
    {
        std::lock_guard<std::mutex> g(pulseLock_);
        stopping_ = true;
    }
    pulseWake_.notify_all();
    if (controlThread_.joinable()) {
        char c = 1;
        (void)!::write(controlWake_[1], &c, 1);
        controlThread_.join();
    }
    pulseThread_.join();
    if (controlListen_ >= 0) ::close(controlListen_);
    for (int fd : controlWake_)
        if (fd >= 0) ::close(fd);
    std::lock_guard<std::mutex> g(lock_);
    adapters_.clear();
}

sim::Ds2480bSim* Farm::Chip(const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = adapters_.find(name);
    // nullptr for an unknown name. The lookup takes lock_, but the pointer is used after it is
    // released.
    return it == adapters_.end() ? nullptr : it->second->chip.get();
}

Farm::Adapter& Farm::Find(const std::string& name) {
    auto it = adapters_.find(name);
    if (it == adapters_.end()) throw Refused("no adapter " + name);
    return *it->second;
}

std::string Farm::Execute(const std::string& line) {
    // The length is checked before splitting. The command then runs under lock_, so commands,
    // pulse delivery and Chip lookups do not interleave.
    if (line.size() > kMaxLine) return "ERR line too long";
    auto words = Words(line);
    if (words.empty()) return "ERR empty line";
    std::lock_guard<std::mutex> g(lock_);
    try {
        return Run(words);
    } catch (const Refused& e) {
        return std::string("ERR ") + e.what();
    } catch (const std::exception& e) {
        return std::string("ERR ") + words[0] + ": " + e.what();
    }
}

std::string Farm::Run(const std::vector<std::string>& w) {
    const std::string& cmd = w[0];
    // need counts the command word too: need(5, 5) means the command plus four arguments.
    auto need = [&](size_t lo, size_t hi) {
        if (w.size() < lo || w.size() > hi) throw Refused("wrong number of words for " + cmd);
    };
    auto ok = [](const std::string& rest = "") { return rest.empty() ? std::string("OK") : "OK " + rest; };
    auto found = [](bool done) {
        if (!done) throw Refused("no such device of that kind");
        return std::string("OK");
    };

    // Replies name=pty:device or name=tcp:port for each adapter, separated by spaces.
    if (cmd == "adapters") {
        need(1, 1);
        std::string out;
        for (auto& [name, a] : adapters_) {
            out += out.empty() ? "" : " ";
            out += name + (a->pty ? "=pty:" + a->pty->SlavePath() : "=tcp:" + std::to_string(a->tcp->Port()));
        }
        return ok(out);
    }
    if (cmd == "adapter") {
        // adapter NAME pty|tcp LINK|PORT, then up to six options: pace, powercycle-on-connect, or
        // key=value forms.
        need(4, 10);
        const std::string& name = w[1];
        if (!ValidName(name)) throw Refused("bad adapter name");
        if (adapters_.count(name)) throw Refused("adapter " + name + " exists");
        auto a = std::make_unique<Adapter>();
        a->name = name;
        sim::Ds2480bSim* chip = a->chip.get();
        // The model and the drop callback capture the raw chip pointer. It stays valid because the
        // Adapter owns the chip and stops its transport first.
        peer::TPeerModel model = [chip](std::string_view in, uint32_t now) { return chip->Feed(in, now); };
        peer::PeerOptions options;
        options.dropped = [chip] { return chip->Dropped(); };
        peer::TcpPeerOptions tcp;
        bool powerCycle = false;
        for (size_t i = 4; i < w.size(); ++i) {
            const std::string& o = w[i];
            // Returns the text after the key when the option starts with it: "password=abc" with
            // key "password=" gives "abc".
            auto value = [&](const char* key) -> const char* {
                size_t n = std::strlen(key);
                return o.compare(0, n, key) == 0 ? o.c_str() + n : nullptr;
            };
            if (o == "pace") options.pace = true;
            else if (o == "powercycle-on-connect") powerCycle = true;
            else if (const char* v = value("password=")) tcp.password = v;
            else if (const char* v = value("key=")) tcp.keyText = v;
            else if (const char* v = value("reply=")) tcp.passwordReply = Unescape(v);
            else if (const char* v = value("stall-after=")) options.stallAfter = Integer(v, 0, INT64_MAX);
            else if (const char* v = value("mode=")) {
                std::string m = v;
                if (m == "normal") tcp.mode = peer::TcpMode::Normal;
                else if (m == "noanswer") tcp.mode = peer::TcpMode::AcceptNoAnswer;
                else if (m == "close") tcp.mode = peer::TcpMode::CloseAfterPassword;
                else if (m == "pending") tcp.mode = peer::TcpMode::Pending;
                else throw Refused("bad mode " + m);
            } else
                throw Refused("unknown option " + o);
        }
        // Any file at LINK is removed first. If the symlink fails, a and its pty are destroyed as
        // the refusal leaves, and adapters_ is unchanged.
        if (w[2] == "pty") {
            a->pty = std::make_unique<peer::PtyPeer>(model, options);
            ::unlink(w[3].c_str());
            if (::symlink(a->pty->SlavePath().c_str(), w[3].c_str()) != 0)
                throw Refused("cannot link " + w[3] + ": " + std::strerror(errno));
            a->link = w[3];
            std::string device = a->pty->SlavePath();
            // Inserted only once fully built, so a refusal never leaves a half-made adapter in the
            // map.
            adapters_[name] = std::move(a);
            return ok("PTY " + device);
        }
        if (w[2] == "tcp") {
            tcp.port = uint16_t(Integer(w[3], 0, 65535));
            // Checked here too, so a bad key becomes a Refused with a plain message instead of the
            // constructor's exception.
            if (!tcp.keyText.empty()) {
                std::string k = peer::PeerKeyBytes(tcp.keyText);
                if (k.size() != 16 && k.size() != 24 && k.size() != 32) throw Refused("bad key length");
            }
            if (powerCycle) tcp.onConnect = [chip] { chip->PowerCycle(); };
            a->pending = tcp.mode == peer::TcpMode::Pending;
            a->tcp = std::make_unique<peer::TcpPeer>(model, tcp, options);
            uint16_t port = a->tcp->Port();
            adapters_[name] = std::move(a);
            return ok("TCP " + std::to_string(port));
        }
        throw Refused("transport must be pty or tcp");
    }

    // Every other command names an existing adapter as its second word.
    if (w.size() < 2) throw Refused("no adapter named");
    Adapter& a = Find(w[1]);
    sim::Ds2480bSim& chip = *a.chip;
    // Refuses a ROM already on this chip, so a device is never added twice.
    auto add = [&](const sim::RomCode& rom) {
        for (const auto& r : chip.Devices())
            if (r == rom) throw Refused("device " + sim::RomHex(rom) + " exists");
        return rom;
    };
    // Serials are limited to 48 bits: 0 to 281474976710655.
    auto serial = [&](const std::string& s) { return uint64_t(Integer(s, 0, (int64_t(1) << 48) - 1)); };

    if (cmd == "temp") {
        need(5, 6);
        uint8_t family = uint8_t(Integer(w[2], 0, 255, 16));
        if (!IsTemperatureFamily(family)) throw Refused("not a temperature family");
        // An optional sixth word must be exactly "parasite".
        bool parasite = w.size() == 6;
        if (parasite && w[5] != "parasite") throw Refused("unknown option " + w[5]);
        auto rom = add(sim::MakeRom(family, serial(w[3])));
        chip.AddTemperature(rom, Real(w[4]), parasite);
        return ok(sim::RomHex(rom));
    }
    if (cmd == "battery") {
        need(6, 6);
        auto rom = add(sim::MakeRom(0x26, serial(w[2])));
        chip.AddBatteryMonitor(rom, Real(w[3]), Real(w[4]), Real(w[5]));
        return ok(sim::RomHex(rom));
    }
    if (cmd == "counter") {
        need(5, 5);
        auto rom = add(sim::MakeRom(0x01, serial(w[2])));
        chip.AddCounter(rom, int32_t(Integer(w[3], INT32_MIN, INT32_MAX)), int32_t(Integer(w[4], INT32_MIN, INT32_MAX)));
        return ok(sim::RomHex(rom));
    }
    if (cmd == "romonly") {
        need(4, 4);
        auto rom = add(sim::MakeRom(uint8_t(Integer(w[2], 0, 255, 16)), serial(w[3])));
        chip.AddRomOnly(rom);
        return ok(sim::RomHex(rom));
    }
    if (cmd == "bus") {
        need(5, 5);
        // Adds exactly count new devices of one family, with serials drawn from the seed. A ROM
        // already present is skipped and another is drawn. Temperature families start at 20.0, and
        // other families are ROM-only.
        const int count = int(Integer(w[2], 1, kMaxBus));
        const uint8_t family = uint8_t(Integer(w[3], 0, 255, 16));
        uint64_t state = uint64_t(Integer(w[4], 0, INT64_MAX));
        std::set<sim::RomCode> present;
        for (const auto& r : chip.Devices()) present.insert(r);
        int added = 0;
        while (added < count) {
            // The low 48 bits of each draw become the serial.
            auto rom = sim::MakeRom(family, SplitMix(state) & 0xFFFFFFFFFFFFull);
            if (!present.insert(rom).second) continue;
            if (IsTemperatureFamily(family)) chip.AddTemperature(rom, 20.0);
            else chip.AddRomOnly(rom);
            ++added;
        }
        return ok(std::to_string(added));
    }
    if (cmd == "remove") {
        need(3, 3);
        sim::RomCode rom = Rom(w[2]);
        {
            std::lock_guard<std::mutex> g(pulseLock_);
            // The rate goes first, so PulseLoop has nothing left to deliver to a removed device.
            rates_.erase({a.name, rom});
        }
        return found(chip.Remove(rom));
    }
    if (cmd == "clear") {
        need(2, 2);
        {
            std::lock_guard<std::mutex> g(pulseLock_);
            // Drops every rate of this adapter, keyed by its name, before its devices go.
            for (auto it = rates_.begin(); it != rates_.end();)
                it = it->first.first == a.name ? rates_.erase(it) : std::next(it);
        }
        chip.RemoveAll();
        return ok();
    }
    if (cmd == "devices") {
        need(2, 2);
        std::string out;
        for (const auto& r : chip.Devices()) out += (out.empty() ? "" : " ") + sim::RomHex(r);
        return ok(out);
    }
    if (cmd == "set-temp") {
        need(4, 4);
        return found(chip.SetTemperature(Rom(w[2]), Real(w[3])));
    }
    if (cmd == "set-volt") {
        need(5, 5);
        return found(chip.SetVoltages(Rom(w[2]), Real(w[3]), Real(w[4])));
    }
    if (cmd == "set-counters") {
        need(5, 5);
        return found(chip.SetCounters(Rom(w[2]), int32_t(Integer(w[3], INT32_MIN, INT32_MAX)),
                                      int32_t(Integer(w[4], INT32_MIN, INT32_MAX))));
    }
    if (cmd == "conversion") {
        need(4, 4);
        return found(chip.SetConversionTime(Rom(w[2]), uint32_t(Integer(w[3], 0, 600000))));
    }
    if (cmd == "busy") {
        need(4, 4);
        return found(chip.SetStaysBusy(Rom(w[2]), Flag(w[3])));
    }
    if (cmd == "bad-crc") {
        need(4, 4);
        return found(chip.SetBadCrc(Rom(w[2]), Flag(w[3])));
    }
    if (cmd == "clear-fails") {
        need(4, 4);
        return found(chip.SetClearFails(Rom(w[2]), Flag(w[3])));
    }
    if (cmd == "conversions") {
        need(3, 3);
        // A negative count means the ROM is not a device that counts conversions.
        const int n = chip.ConversionCount(Rom(w[2]));
        if (n < 0) throw Refused("no such device of that kind");
        return ok(std::to_string(n));
    }
    if (cmd == "pulses") {
        need(5, 5);
        return found(chip.AddPulses(Rom(w[2]), Integer(w[3], 0, INT32_MAX), Integer(w[4], 0, INT32_MAX)));
    }
    if (cmd == "rate") {
        need(5, 5);
        sim::RomCode rom = Rom(w[2]);
        double ra = Real(w[3]), rb = Real(w[4]);
        // Rates are pulses per second, each from 0 to 1e6.
        if (ra < 0 || rb < 0 || ra > 1e6 || rb > 1e6) throw Refused("rate out of range");
        sim::CounterLedger l;
        // The ledger lookup also checks that the ROM is a counter.
        if (!chip.Ledger(rom, l)) throw Refused("no such device of that kind");
        std::lock_guard<std::mutex> g(pulseLock_);
        if (ra == 0 && rb == 0) rates_.erase({a.name, rom});
        else rates_[{a.name, rom}] = Rate{ra, rb, 0, 0};
        return ok();
    }
    if (cmd == "ledger") {
        need(3, 3);
        sim::CounterLedger l;
        if (!chip.Ledger(Rom(w[2]), l)) throw Refused("no such device of that kind");
        std::ostringstream out;
        // Eight numbers in this order: generated, cleared, current and unread, each for A then B.
        out << l.generatedA << ' ' << l.generatedB << ' ' << l.clearedA << ' ' << l.clearedB << ' ' << l.currentA
            << ' ' << l.currentB << ' ' << l.unreadA << ' ' << l.unreadB;
        return ok(out.str());
    }
    if (cmd == "fault") {
        need(3, 4);
        // SetFaults gets a default set with at most one field changed, so "none" passes the
        // default set.
        sim::Ds2480bFaults f;
        const std::string& kind = w[2];
        if (kind == "drop-after") {
            need(4, 4);
            f.dropAfter = Integer(w[3], 0, INT64_MAX);
        } else {
            need(3, 3);
            if (kind == "nopresence") f.noPresence = true;
            else if (kind == "short") f.shorted = true;
            else if (kind == "silence") f.silence = true;
            else if (kind == "garbage") f.garbage = true;
            else if (kind == "endless-search") f.endlessSearch = true;
            else if (kind != "none") throw Refused("unknown fault " + kind);
        }
        chip.SetFaults(f);
        return ok();
    }
    if (cmd == "powercycle") {
        need(2, 2);
        chip.PowerCycle();
        return ok();
    }
    if (cmd == "drop") {
        need(2, 2);
        // Both return only after the line is closed, so the reply OK means the line is gone.
        if (a.pty) a.pty->HangUp();
        else a.tcp->Drop();
        return ok();
    }
    if (cmd == "stats") {
        need(2, 2);
        auto& t = a.Transport();
        // received counts bytes since construction or the last ClearReceived; connections is 0 for
        // a pty.
        std::string received = t.Received();
        return ok("received=" + std::to_string(received.size()) + " written=" + std::to_string(t.BytesWritten()) +
                  " connections=" + std::to_string(a.tcp ? a.tcp->Connections() : 0));
    }
    throw Refused("unknown command " + cmd);
}

void Farm::PulseLoop() {
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(pulseLock_);
            // Waits 20 ms unless stopping; the wait leaves pulseLock_ free for commands.
            if (pulseWake_.wait_for(lk, std::chrono::milliseconds(20), [this] { return stopping_; })) return;
        }
        // The pulses due now are counted and delivered under the farm's lock
        // (taken first, as the lock order says), so a command that changes or
        // stops a rate falls wholly before or after a delivery: once "rate ...
        // 0 0" has answered, no pulse of the old rate reaches the device.
        std::lock_guard<std::mutex> farm(lock_);
        std::lock_guard<std::mutex> g(pulseLock_);
        auto now = Clock::now();
        // dt is the real time since the last turn, so a late wake-up still adds the full amount.
        const double dt = std::chrono::duration<double>(now - last).count();
        last = now;
        for (auto& [key, r] : rates_) {
            r.carryA += r.a * dt;
            r.carryB += r.b * dt;
            // Whole pulses go out and the fraction carries over. At 2.5 per second and dt = 0.02
            // s, each turn adds 0.05, so one pulse goes out about every 20 turns.
            int64_t na = int64_t(r.carryA), nb = int64_t(r.carryB);
            r.carryA -= double(na);
            r.carryB -= double(nb);
            if (!na && !nb) continue;
            // Rates whose adapter name is not in the map are skipped.
            auto it = adapters_.find(key.first);
            if (it != adapters_.end()) it->second->chip->AddPulses(key.second, na, nb);
        }
    }
}

uint16_t Farm::StartControl(uint16_t port) {
    // Only one control thread; a second call throws.
    if (controlThread_.joinable()) throw std::logic_error("control already started");
    controlListen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(controlListen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Loopback only; port 0 lets the kernel choose, and the real port is returned.
    a.sin_port = htons(port);
    if (::bind(controlListen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(controlListen_, 8) != 0)
        throw std::runtime_error(std::string("cannot listen for control: ") + std::strerror(errno));
    socklen_t len = sizeof a;
    ::getsockname(controlListen_, reinterpret_cast<sockaddr*>(&a), &len);
    // The wake pipe exists before the thread starts, because the destructor writes to it to stop
    // the thread.
    if (::pipe2(controlWake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    controlThread_ = std::thread([this] { ControlLoop(); });
    return ntohs(a.sin_port);
}

void Farm::ControlLoop() {
    struct Client {
        int fd;
        std::string in, out;
    };
    std::vector<Client> clients;
    for (;;) {
        // Index 0 is the wake pipe, 1 the listener, and client i sits at i+2. POLLOUT is asked for
        // only while a reply waits.
        std::vector<pollfd> p = {{controlWake_[0], POLLIN, 0}, {controlListen_, POLLIN, 0}};
        for (auto& c : clients) p.push_back({c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) break;
        // Any byte on the wake pipe ends the loop; only the destructor writes one.
        if (p[0].revents & POLLIN) break;
        if (p[1].revents & POLLIN) {
            int fd = ::accept4(controlListen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) clients.push_back({fd, {}, {}});
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            // A client accepted this turn has no poll entry yet and gets no events.
            const short ev = i + 2 < p.size() ? p[i + 2].revents : 0;
            bool closeIt = false;
            if (ev & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                // Lines already complete in the buffer are still answered, and a send is tried,
                // before a closed client is removed.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closeIt = true;
                if (n > 0) c.in.append(buf, size_t(n));
                size_t nl;
                while ((nl = c.in.find('\n')) != std::string::npos) {
                    std::string line = c.in.substr(0, nl);
                    c.in.erase(0, nl + 1);
                    // Lines ending in CR LF are accepted too.
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    c.out += Execute(line) + "\n";
                }
                // A partial line longer than kMaxLine is dropped with one error reply, which
                // bounds the buffer.
                if (c.in.size() > kMaxLine) {
                    c.out += "ERR line too long\n";
                    c.in.clear();
                }
            }
            // Sends as much as the socket takes now; the rest waits for POLLOUT on a later turn.
            while (!c.out.empty()) {
                ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0) {
                    if (n < 0 && errno != EAGAIN && errno != EINTR) closeIt = true;
                    break;
                }
                c.out.erase(0, size_t(n));
            }
            if (closeIt) {
                ::close(c.fd);
                clients.erase(clients.begin() + long(i));
                --i;
                // the poll array no longer lines up with the clients: take the rest next turn
                break;
            }
        }
    }
    // Clients still open when the loop ends are closed here.
    for (auto& c : clients) ::close(c.fd);
}

}  // namespace vorlak::farm
