// Time from a key written to the terminal to the changed screen, beside a
// bare pseudo-terminal round trip (one byte echoed by a raw-mode program on
// the same kind of terminal). Prints the medians, the 99th percentiles and
// the ratio of the medians.
//
//   console_latency [path to console_setup_demo] [iterations]
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Reads what is there within ms; returns false on time-out with nothing read.
bool ReadSome(int fd, std::string& into, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, size_t(n));
    return true;
}

// Reads until the text appears after position from; false after 5 s.
bool ReadUntil(int fd, std::string& into, const std::string& text, size_t from = 0) {
    auto end = Clock::now() + std::chrono::seconds(5);
    while (into.find(text, from) == std::string::npos) {
        if (Clock::now() > end) return false;
        ReadSome(fd, into, 100);
    }
    return true;
}

void Drain(int fd) {
    std::string junk;
    while (ReadSome(fd, junk, 200)) {
    }
}

struct TFigures {
    double Median, P99;
};

TFigures Figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// The echo peer: raw mode, every byte read is written back.
int Echo() {
    termios t;
    tcgetattr(0, &t);
    cfmakeraw(&t);
    tcsetattr(0, TCSANOW, &t);
    char c;
    while (read(0, &c, 1) == 1) (void)!write(1, &c, 1);
    return 0;
}

pid_t Spawn(int& master, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    winsize ws{24, 80, 0, 0};
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        for (const auto& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--echo") == 0) return Echo();
    std::string self = argv[0];
    std::string demo = argc > 1 ? argv[1] : self.substr(0, self.rfind('/')) + "/../../tests/Console/console_setup_demo";
    int iterations = argc > 2 ? atoi(argv[2]) : 2000;
    char dir[] = "/tmp/vorlak-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;

    // Both peers run side by side; the two measurements alternate so that
    // both see the same load on the machine.
    int echoFd;
    pid_t echo = Spawn(echoFd, {self, "--echo"}, {});
    int menuFd;
    pid_t menu = Spawn(menuFd, {demo}, {"TERM=xterm", std::string("VORLAK_CONFIG_DIR=") + dir});
    if (echo < 0 || menu < 0) {
        fprintf(stderr, "cannot start the peers\n");
        return 1;
    }
    std::string screen;
    if (!ReadUntil(menuFd, screen, "Exit (ESC)")) {
        fprintf(stderr, "the menu did not start (%s)\n", demo.c_str());
        return 1;
    }
    Drain(menuFd);
    Drain(echoFd);
    (void)!write(menuFd, "\x1b[B", 3);  // Down to the port
    Drain(menuFd);
    // Every screen update ends with the cursor shown again (xterm: cnorm).
    const std::string end = "\x1b[?25h";
    std::vector<double> bare, keyed;
    for (int i = 0; i < iterations; ++i) {
        std::string got;
        auto start = Clock::now();
        (void)!write(echoFd, "x", 1);
        if (!ReadUntil(echoFd, got, "x")) {
            fprintf(stderr, "echo peer does not answer\n");
            return 1;
        }
        bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

        // Typing a digit into the port and taking it back.
        const char* key = (i % 2 == 0) ? "5" : "\x7f";
        got.clear();
        start = Clock::now();
        (void)!write(menuFd, key, 1);
        if (!ReadUntil(menuFd, got, end)) {
            fprintf(stderr, "no screen update for key %d\n", i);
            return 1;
        }
        keyed.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // CPU time each peer used (start-up included), from the kernel's accounting.
    auto cpu = [](const rusage& r) {
        return (double(r.ru_utime.tv_sec) + double(r.ru_stime.tv_sec)) * 1e6 + double(r.ru_utime.tv_usec) +
               double(r.ru_stime.tv_usec);
    };
    rusage echoUse{}, menuUse{};
    int status = 0;
    kill(echo, SIGTERM);
    wait4(echo, &status, 0, &echoUse);
    close(echoFd);
    (void)!write(menuFd, "\x1b", 1);
    pid_t done = 0;
    for (int i = 0; i < 100 && (done = wait4(menu, &status, WNOHANG, &menuUse)) == 0; ++i) usleep(20000);
    if (done == 0) {
        kill(menu, SIGKILL);
        wait4(menu, &status, 0, &menuUse);
    }
    close(menuFd);
    std::string cleanup = std::string("rm -rf ") + dir;
    (void)!system(cleanup.c_str());

    TFigures b = Figures(bare), k = Figures(keyed);
    printf("iterations                          %d\n", iterations);
    printf("bare pty round trip     median %8.1f us   p99 %8.1f us\n", b.Median, b.P99);
    printf("key to changed screen   median %8.1f us   p99 %8.1f us\n", k.Median, k.P99);
    printf("ratio (median)                      %.2f\n", k.Median / b.Median);
    printf("CPU per key: echo peer %.1f us, menu %.1f us (start-up included)\n", cpu(echoUse) / iterations,
           cpu(menuUse) / iterations);
    return 0;
}
