// The settings menu of a small TCustomSetup program on a real terminal:
// tmux runs the program, send-keys types, capture-pane reads the screen.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include "../Platform/TestSupport.h"
#include "testutil/TmuxSession.h"

namespace vorlak {
namespace {

using test::ProgramDir;
using test::ReadFile;
using test::TChild;
using test::TTempDir;
using test::WriteFile;

bool HaveTmux() { return access("/usr/bin/tmux", X_OK) == 0; }

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

class TTmux {
public:
    // Runs the shell command in a detached session of the given size.
    TTmux(int columns, int rows, const std::string& command) {
        static std::atomic<int> counter{0};
        socket_ = "vorlak-console-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        Run({"-f", "/dev/null", "new-session", "-d", "-s", "m", "-x", std::to_string(columns), "-y",
             std::to_string(rows), command});
    }
    ~TTmux() { Run({"kill-server"}); }

    std::string Run(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"/usr/bin/tmux", "-L", socket_};
        all.insert(all.end(), args.begin(), args.end());
        TChild child(all);
        child.Wait(5000);
        return child.Output();
    }
    // Key names as tmux knows them (Down, Enter, Escape, BSpace, ...), or literal text.
    void Keys(const std::vector<std::string>& keys) {
        std::vector<std::string> args = {"send-keys", "-t", "m"};
        args.insert(args.end(), keys.begin(), keys.end());
        Run(args);
    }
    void Text(const std::string& text) { Run({"send-keys", "-t", "m", "-l", text}); }
    // Raw bytes, e.g. 08 for the Ctrl+Backspace an xterm sends.
    void Hex(const std::string& hex) { Run({"send-keys", "-t", "m", "-H", hex}); }
    std::string Screen(bool colours = false) {
        return colours ? Run({"capture-pane", "-p", "-e", "-t", "m"}) : Run({"capture-pane", "-p", "-t", "m"});
    }
    // Waits until the screen shows the text and has settled
    // (testutil::ScreenSettled); returns the screen.
    std::string WaitFor(const std::string& text, bool colours = false, int ms = 30000) {
        std::string screen;
        for (int waited = 0; waited < ms; waited += 20) {
            screen = Screen(colours);
            if (screen.find(text) != std::string::npos &&
                testutil::ScreenSettled([&] { return Screen(colours); }, text, screen))
                return screen;
            usleep(20000);
        }
        ADD_FAILURE() << "the screen never showed \"" << text << "\":\n" << screen;
        return screen;
    }
    // The row of the screen holding text (-1 if none).
    static int RowOf(const std::string& screen, const std::string& text) {
        size_t at = screen.find(text);
        if (at == std::string::npos) return -1;
        return int(std::count(screen.begin(), screen.begin() + long(at), '\n'));
    }

private:
    std::string socket_;
};

class TmuxMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    }
    // The demo program with a private store and unit directory; after it ends
    // the shell prints its exit code and whether the terminal mode came back.
    // The terminal mode is written before the exit code is shown, so that
    // once "EXIT=" is on the screen both files are complete.
    std::string Command(const std::string& extraEnv = "", std::string demo = "") const {
        if (demo.empty()) demo = ProgramDir() + "/console_setup_demo";
        return "stty -g > " + Quote(dir.File("stty.before")) + "; env VORLAK_CONFIG_DIR=" + Quote(dir.File("conf")) +
               " VORLAK_UNIT_DIR=" + Quote(units.Path()) + " " + extraEnv + " sh -c " +
               Quote("echo $$ > " + Quote(dir.File("pid")) + "; exec " + Quote(demo)) + "; rc=$?; stty -g > " +
               Quote(dir.File("stty.after")) + "; echo EXIT=$rc; sleep 60";
    }
    std::string ConfFile() const { return dir.File("conf") + "/consoledemo.conf"; }
    bool TerminalRestored() const {
        std::string before = ReadFile(dir.File("stty.before")), after = ReadFile(dir.File("stty.after"));
        return !before.empty() && before == after;
    }
    TTempDir dir, units;
};

const char* kSettings[] = {"Core service address:", "Core service port:", "Core service password:",
                           "Server address:",       "Port number:",       "Database name:",
                           "Username:",             "Password:"};
const char* kButtons[] = {"Install service", "Restore defaults", "Save and exit", "Exit (ESC)"};

TEST_F(TmuxMenuTest, MenuAt80x24EditAndSave) {
    TTmux tmux(80, 24, Command());
    std::string screen = tmux.WaitFor("Exit (ESC)");
    // Layout: categories at column 3, settings below them, values at column 33, buttons two rows below.
    EXPECT_EQ(TTmux::RowOf(screen, "  General\n"), 1) << screen;
    EXPECT_EQ(TTmux::RowOf(screen, "  Database\n"), 6) << screen;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(TTmux::RowOf(screen, kSettings[i]), i < 3 ? 2 + i : 4 + i) << kSettings[i];
    for (int i = 0; i < 4; ++i) EXPECT_EQ(TTmux::RowOf(screen, std::string("\n  ") + kButtons[i]) + 1, 14 + i);
    EXPECT_NE(screen.find("   >Core service address:      127.0.0.1\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("    Password:                  *********\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("plumtreen"), std::string::npos);
    // Colours: category green, buttons red, on white.
    std::string colours = tmux.Screen(true);
    EXPECT_NE(colours.find("\x1b[32mGeneral"), std::string::npos) << colours;
    EXPECT_NE(colours.find("\x1b[31mInstall service"), std::string::npos) << colours;
    EXPECT_NE(colours.find("\x1b[107m"), std::string::npos) << colours;

    // Port: Ctrl+Backspace (the ^H an xterm sends), 4800, Down; a password; address edited with Home/Del.
    tmux.Keys({"Down"});
    tmux.Hex("08");
    tmux.Text("4800");
    tmux.Keys({"Down"});
    tmux.Text("pw");
    screen = tmux.WaitFor("   >Core service password:     **");
    EXPECT_EQ(screen.find("pw"), std::string::npos) << screen;
    tmux.Keys({"Up", "Up", "Home", "DC", "DC", "DC", "End", "BSpace", "BSpace"});
    tmux.Text("9");
    tmux.Keys({"Left", "Left", "Left", "Left"});  // Left stops at the start
    tmux.Keys({"Tab"});
    tmux.WaitFor("    Core service address:      .0.09\n");
    // Save and exit.
    tmux.Keys({"PgDn", "Up", "Enter"});
    screen = tmux.WaitFor("EXIT=0");
    std::string text = ReadFile(ConfFile());
    EXPECT_NE(text.find("Core service address = string \".0.09\"\nCore service port = int32 4800\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\"pw\""), std::string::npos) << text;
    EXPECT_TRUE(TerminalRestored());
}

TEST_F(TmuxMenuTest, EscLeavesTheStoreUnchanged) {
    std::filesystem::create_directory(dir.File("conf"));
    const std::string stored = "Version = int32 1\n[General]\nCore service port = int32 4711\n";
    WriteFile(ConfFile(), stored);
    TTmux tmux(80, 24, Command());
    tmux.WaitFor("4711");
    tmux.Keys({"Down"});
    tmux.Hex("08");
    tmux.Text("1234");
    tmux.Keys({"Down", "Up"});
    tmux.WaitFor("1234");
    tmux.Keys({"Escape"});
    tmux.WaitFor("EXIT=0");
    EXPECT_EQ(ReadFile(ConfFile()), stored);
    EXPECT_TRUE(TerminalRestored());
}

TEST_F(TmuxMenuTest, PasteCopyAndRefusedValue) {
    TTmux tmux(80, 24, Command());
    tmux.WaitFor("Exit (ESC)");
    // Copy the address, paste it into the port: only digits are kept.
    tmux.Keys({"C-c", "Down", "C-v"});
    std::string screen = tmux.WaitFor("   >Core service port:         127001");
    // 127001 is outside 1..65535: Down is refused, the focus stays (the
    // digit typed after it still lands in the port).
    tmux.Keys({"Down"});
    tmux.Text("5");
    tmux.WaitFor("   >Core service port:         1270015");
    tmux.Keys({"BSpace", "BSpace", "BSpace", "Down"});
    screen = tmux.WaitFor("    Core service port:         1270\n");
    // A terminal paste (bracketed) is typed text.
    tmux.Run({"set-buffer", "10.20.30.40"});
    tmux.Keys({"Up", "Up"});
    tmux.Hex("08");
    tmux.Run({"paste-buffer", "-p", "-t", "m"});
    tmux.Keys({"Tab"});
    tmux.WaitFor("    Core service address:      10.20.30.40\n");
    tmux.Keys({"Escape"});
    tmux.WaitFor("EXIT=0");
}

TEST_F(TmuxMenuTest, OnOffAndListSettings) {
    TTmux tmux(80, 30, Command("DEMO_EXTRA=1"));
    std::string screen = tmux.WaitFor("Exit (ESC)");
    EXPECT_NE(screen.find("    Debug mode                 [ ]\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("    Clients mode               Static\n"), std::string::npos) << screen;
    EXPECT_GT(TTmux::RowOf(screen, "  Install service"), TTmux::RowOf(screen, "Clients mode") + 2);
    tmux.Keys({"PgDn", "Up", "Up", "Up", "Up", "Up", "Space"});  // up from the last button to "Debug mode"
    tmux.WaitFor("   >Debug mode                 [X]");
    tmux.Keys({"Down", "Enter"});
    screen = tmux.WaitFor(" Dynamic");
    int row = TTmux::RowOf(screen, ">Clients mode");
    EXPECT_EQ(TTmux::RowOf(screen, ">Static"), row + 1) << screen;
    EXPECT_EQ(TTmux::RowOf(screen, " Dynamic"), row + 2) << screen;
    tmux.Keys({"Down", "Down", "Enter"});
    screen = tmux.WaitFor("   >Clients mode               Dynamic");
    EXPECT_EQ(screen.find(">Static"), std::string::npos) << screen;
    tmux.Keys({"PgDn", "Up", "Enter"});
    tmux.WaitFor("EXIT=0");
    std::string text = ReadFile(ConfFile());
    EXPECT_NE(text.find("[Other]\nDebug mode = int32 1\nClients mode = int32 1\n"), std::string::npos) << text;
}

TEST_F(TmuxMenuTest, InstallButtonFollowsTheInstalledState) {
    TTmux tmux(80, 24, Command());
    tmux.WaitFor("Exit (ESC)");
    tmux.Keys({"PgDn", "Up", "Up", "Up", "Enter"});
    std::string screen = tmux.WaitFor("Uninstall service");
    EXPECT_NE(screen.find("Service \"Vorlak Demo service\" installed."), std::string::npos) << screen;
    EXPECT_TRUE(std::filesystem::exists(units.File("VorDemo.service")));
    tmux.Keys({"Enter"});
    screen = tmux.WaitFor("uninstalled");
    EXPECT_NE(screen.find("\n  Install service\n"), std::string::npos) << screen;
    EXPECT_FALSE(std::filesystem::exists(units.File("VorDemo.service")));
    tmux.Keys({"Escape"});
    tmux.WaitFor("EXIT=0");
}

TEST_F(TmuxMenuTest, ShortTerminalScrolls) {
    TTmux tmux(80, 12, Command());
    std::string screen = tmux.WaitFor("Core service address");
    EXPECT_EQ(screen.find("Exit (ESC)"), std::string::npos) << screen;
    tmux.Keys({"PgDn"});
    screen = tmux.WaitFor("Exit (ESC)");
    EXPECT_EQ(screen.find("  General"), std::string::npos) << screen;
    tmux.Keys({"PgUp"});
    screen = tmux.WaitFor("  General");
    tmux.Keys({"Down", "Down", "Down", "Down", "Down", "Down", "Down"});
    screen = tmux.WaitFor("   >Password:");
    tmux.Keys({"Escape"});
    tmux.WaitFor("EXIT=0");
}

TEST_F(TmuxMenuTest, NarrowTerminals) {
    {
        TTmux tmux(60, 24, Command());
        std::string screen = tmux.WaitFor("Exit (ESC)");
        EXPECT_NE(screen.find("    Database name:             vorlak_serv\n"), std::string::npos) << screen;
        tmux.Keys({"Escape"});
        tmux.WaitFor("EXIT=0");
    }
    TTmux tmux(40, 24, Command());
    std::string screen = tmux.WaitFor("EXIT=1");
    EXPECT_NE(screen.find("too narrow"), std::string::npos) << screen;
}

// A serial line reports no size (0x0) until someone sets one: the menu is
// drawn at 80x24, the size such a terminal is taken to have.
TEST_F(TmuxMenuTest, ATerminalThatReportsNoSizeGetsTheMenuAt80x24) {
    TTmux tmux(80, 24, "stty cols 0 rows 0; " + Command());
    std::string screen = tmux.WaitFor("Exit (ESC)");
    EXPECT_EQ(screen.find("too narrow"), std::string::npos) << screen;
    EXPECT_NE(screen.find("   >Core service address:      127.0.0.1\n"), std::string::npos) << screen;
    tmux.Keys({"Escape"});
    tmux.WaitFor("EXIT=0");
}

// Every signal that ends the program gives the terminal back: its mode,
// its own screen (the menu gone), the cursor.
TEST_F(TmuxMenuTest, SignalsRestoreTheTerminal) {
    struct TCase {
        int Signal;
        bool Crash;  // handled by the crash report, which writes bugreport.txt
    };
    const TCase cases[] = {{SIGTERM, false}, {SIGINT, false},  {SIGPIPE, false}, {SIGUSR1, false}, {SIGALRM, false},
                           {SIGHUP, false},  {SIGQUIT, false}, {SIGSEGV, true},  {SIGABRT, true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(strsignal(c.Signal));
        TTempDir run;
        // A copy of the program, so that a crash report lands in the temporary folder.
        std::string demo = run.File("console_setup_demo");
        std::filesystem::copy_file(ProgramDir() + "/console_setup_demo", demo);
        std::filesystem::permissions(demo, std::filesystem::perms::owner_all);
        std::filesystem::remove(dir.File("pid"));
        TTmux tmux(80, 24, Command("TERM=xterm", demo));
        tmux.WaitFor("Exit (ESC)");
        pid_t pid = std::stoi(ReadFile(dir.File("pid")));
        ASSERT_GT(pid, 1);
        kill(pid, c.Signal);
        std::string screen = tmux.WaitFor("EXIT=" + std::to_string(128 + c.Signal));
        EXPECT_EQ(screen.find("Core service address"), std::string::npos) << screen;
        EXPECT_TRUE(TerminalRestored());
        EXPECT_EQ(std::filesystem::exists(run.File("bugreport.txt")), c.Crash);
        EXPECT_EQ(tmux.Run({"display", "-p", "-t", "m", "#{alternate_on}#{cursor_flag}"}), "01\n");
    }
}

// A stop gives the terminal back while the program is stopped; when it
// goes on, the menu takes the terminal again and draws itself anew. The
// shell runs it as a job (job control on), as an interactive shell would;
// it brings it back to the foreground once the file "go" exists.
TEST_F(TmuxMenuTest, StopAndContinue) {
    std::string demo = ProgramDir() + "/console_setup_demo";
    WriteFile(dir.File("run.sh"),
              "set -m\n"
              "stty -g > " + Quote(dir.File("stty.before")) + "\n"
              "env TERM=xterm VORLAK_CONFIG_DIR=" + Quote(dir.File("conf")) + " VORLAK_UNIT_DIR=" +
                  Quote(units.Path()) + " sh -c " + Quote("echo $$ > " + Quote(dir.File("pid")) + "; exec " + Quote(demo)) +
                  "\n"
              "while [ ! -e " + Quote(dir.File("go")) + " ]; do sleep 0.02; done\n"
              "fg\n"
              "rc=$?\n"
              "stty -g > " + Quote(dir.File("stty.after")) + "\n"
              "echo EXIT=$rc\n"
              "sleep 60\n");
    TTmux tmux(80, 24, "bash " + Quote(dir.File("run.sh")));
    tmux.WaitFor("Exit (ESC)");
    pid_t pid = std::stoi(ReadFile(dir.File("pid")));
    ASSERT_GT(pid, 1);
    auto state = [&tmux] { return tmux.Run({"display", "-p", "-t", "m", "#{alternate_on}#{cursor_flag}"}); };
    EXPECT_EQ(state(), "11\n");  // its own screen, the cursor in the address
    kill(pid, SIGTSTP);
    for (int i = 0; i < 250 && state() != "01\n"; ++i) usleep(20000);
    EXPECT_EQ(state(), "01\n");  // stopped: the normal screen and cursor
    auto stopped = [pid] { return ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") T ") != std::string::npos; };
    for (int i = 0; i < 250 && !stopped(); ++i) usleep(20000);
    EXPECT_TRUE(stopped());
    EXPECT_EQ(state(), "01\n");
    WriteFile(dir.File("go"), "");
    tmux.WaitFor("   >Core service address:      127.0.0.1");
    EXPECT_EQ(state(), "11\n");
    tmux.Text("5");
    tmux.WaitFor("   >Core service address:      127.0.0.15");
    tmux.Keys({"Escape"});
    tmux.WaitFor("EXIT=0");
    EXPECT_TRUE(TerminalRestored());
}

// The window title on terminal types with and without a status line; where
// neither a status line nor the xterm sequence is known nothing is sent.
TEST_F(TmuxMenuTest, TitleOnTerminalTypes) {
    for (const char* term : {"xterm", "xterm-256color", "screen", "screen-256color", "tmux-256color", "linux"}) {
        SCOPED_TRACE(term);
        TTmux tmux(80, 24, Command(std::string("TERM=") + term));
        std::string screen = tmux.WaitFor("Exit (ESC)");
        std::string title = tmux.Run({"display", "-p", "-t", "m", "#{pane_title}"});
        if (std::string(term) == "linux") {
            EXPECT_NE(title, "Vorlak Demo service settings\n");
        } else {
            EXPECT_EQ(title, "Vorlak Demo service settings\n");
        }
        EXPECT_EQ(screen.find("Vorlak Demo"), std::string::npos) << screen;
        tmux.Keys({"Escape"});
        tmux.WaitFor("EXIT=0");
    }
}

// The focused edit line stands apart from the white background on every
// terminal type: grey where there are 16 colours, reverse video below that.
TEST_F(TmuxMenuTest, FocusIsVisibleWithFewColours) {
    struct TCase {
        const char* Term;
        const char* Focus;  // the sequence that starts the edit line's value
    };
    const TCase cases[] = {{"xterm", "\x1b[7m"}, {"screen", "\x1b[7m"}, {"linux", "\x1b[7m"},
                           {"vt220", "\x1b[7m"}, {"xterm-256color", "\x1b[47m"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Term);
        TTmux tmux(80, 24, Command(std::string("TERM=") + c.Term));
        tmux.WaitFor("Exit (ESC)");
        std::string screen = tmux.WaitFor("127.0.0.1", true);
        std::istringstream rows(screen);
        std::string row, focused, other;
        while (std::getline(rows, row)) {
            if (row.find(">Core service address") != std::string::npos) focused = row;
            if (row.find("Core service port") != std::string::npos) other = row;
        }
        size_t value = focused.find("127.0.0.1");
        ASSERT_NE(value, std::string::npos) << screen;
        EXPECT_NE(focused.rfind(c.Focus, value), std::string::npos) << focused;
        EXPECT_EQ(other.find(c.Focus), std::string::npos) << other;
        tmux.Keys({"Escape"});
        tmux.WaitFor("EXIT=0");
    }
}

// Terminals without an alternate screen: the menu is cleared at the end and
// the shell goes on at the bottom; padding marks never reach the screen.
TEST_F(TmuxMenuTest, NoAlternateScreenClearsAtTheEnd) {
    for (const char* term : {"linux", "vt100", "vt102", "vt220", "ansi", "vorlak-unknown-terminal"}) {
        SCOPED_TRACE(term);
        TTmux tmux(80, 24, Command(std::string("TERM=") + term));
        std::string screen = tmux.WaitFor("Exit (ESC)");
        EXPECT_EQ(screen.find("$<"), std::string::npos) << screen;
        tmux.Keys({"Down", "Down"});
        screen = tmux.WaitFor("   >Core service password:");
        EXPECT_EQ(screen.find("$<"), std::string::npos) << screen;
        tmux.Keys({"Escape"});
        screen = tmux.WaitFor("EXIT=0");
        EXPECT_EQ(screen.find("Core service"), std::string::npos) << screen;
        EXPECT_EQ(TTmux::RowOf(screen, "EXIT=0"), 22) << screen;  // printed on the last row, then scrolled
    }
}

// The terminal shrinks below the layout while the menu runs: the message
// until it is wide enough again; what is typed meanwhile is dropped.
TEST_F(TmuxMenuTest, ShrinkingShowsTheNarrowMessage) {
    TTmux tmux(80, 24, Command("TERM=xterm"));
    tmux.WaitFor("Exit (ESC)");
    tmux.Run({"resize-window", "-t", "m", "-x", "40", "-y", "24"});
    std::string screen = tmux.WaitFor("40 columns; at least 45");
    EXPECT_NE(screen.find("The terminal is too narrow"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Core service"), std::string::npos) << screen;
    tmux.Text("xyz");
    tmux.Keys({"Down"});
    tmux.Run({"resize-window", "-t", "m", "-x", "80", "-y", "24"});
    screen = tmux.WaitFor("   >Core service address:      127.0.0.1\n");
    EXPECT_EQ(screen.find("too narrow"), std::string::npos) << screen;
    tmux.Text("9");
    tmux.WaitFor("   >Core service address:      127.0.0.19\n");
    tmux.Keys({"Escape"});
    tmux.WaitFor("EXIT=0");
}

// Installing fails: the whole reason is shown in the menu, and again after
// it; the program ends with exit code 1.
TEST_F(TmuxMenuTest, FailedInstallEndsWithExitCode1) {
    TTmux tmux(80, 24,
               "env VORLAK_UNIT_DIR=" + Quote(units.File("no/such/dir")) + " VORLAK_CONFIG_DIR=" +
                   Quote(dir.File("conf")) + " " + Quote(ProgramDir() + "/console_setup_demo") +
                   "; echo EXIT=$?; sleep 60");
    tmux.WaitFor("Exit (ESC)");
    tmux.Keys({"PgDn", "Up", "Up", "Up", "Enter"});
    // Wrapped at the window's width, nothing cut.
    std::string screen = tmux.WaitFor("VorDemo.service: No such file or\n  directory\n");
    EXPECT_NE(screen.find("\n  Service \"Vorlak Demo service\" could not be installed:\n"), std::string::npos) << screen;
    tmux.Keys({"Escape"});
    screen = tmux.WaitFor("EXIT=1");
    EXPECT_NE(screen.find("could not be installed"), std::string::npos) << screen;
}

TEST_F(TmuxMenuTest, SvcDebugStopsOnCtrlC) {
    std::string demo = ProgramDir() + "/console_setup_demo";
    TTmux tmux(80, 24,
               "env VORLAK_CONFIG_DIR=" + Quote(dir.File("conf")) + " " + Quote(demo) +
                   " SVC DEBUG; echo EXIT=$?; sleep 60");
    tmux.WaitFor("service running: core 127.0.0.1:4701");
    tmux.Keys({"C-c"});
    std::string screen = tmux.WaitFor("EXIT=0");
    EXPECT_NE(screen.find("stopped"), std::string::npos) << screen;
}

}  // namespace
}  // namespace vorlak
