// VorMonSvc on a real terminal (tmux): without parameters the settings menu
// with its three categories; stored values the service cannot use open the
// menu marked, while "VorMonSvc SVC" refuses to start and says why.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Protection.h"
#include "testutil/TmuxSession.h"

namespace vorlak {
namespace {

using testutil::Shell;
using testutil::TmuxSession;

class VorMonMenu : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testutil::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
        char tmpl[] = "/tmp/vorlak-vormonmenuXXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        sessions_.clear();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // Starts the menu on a terminal of that type, in a tmux server of its
    // own; after the menu ends the shell shows its exit code.
    void Start(const std::string& term) {
        sessions_.push_back(std::make_unique<TmuxSession>(
            "vormon", 80, 30,
            "VORLAK_CONFIG_DIR=" + dir_ + " TERM=" + term + " " + VORMONSVC_PATH + "; echo EXIT=$?; sleep 60"));
    }
    // The terminal started last.
    const TmuxSession& Term() const { return *sessions_.back(); }
    void Store(const std::string& text) { std::ofstream(dir_ + "/panicalarm.conf") << text; }
    // Polls the screen until it shows the text (at most 30 s: a bound for a hang).
    std::string WaitFor(const std::string& text) {
        std::string screen;
        if (!Term().WaitFor(text, screen))
            ADD_FAILURE() << "the screen never showed \"" << text << "\":\n" << screen;
        return screen;
    }
    // "VorMonSvc SVC" with the stored settings; its output and exit code.
    std::string Service() {
        return Shell("VORLAK_CONFIG_DIR=" + dir_ + " timeout 10 " + VORMONSVC_PATH + " SVC 2>&1; echo EXIT=$?");
    }
    std::string dir_;
    std::vector<std::unique_ptr<TmuxSession>> sessions_;
};

TEST_F(VorMonMenu, ShowsItsCategoriesAndLeavesWithEsc) {
    Start("tmux-256color");
    std::string screen = WaitFor("Clients mode");
    size_t general = screen.find("General"), database = screen.find("Database"), other = screen.find("Other");
    ASSERT_NE(general, std::string::npos) << screen;
    ASSERT_NE(database, std::string::npos) << screen;
    ASSERT_NE(other, std::string::npos) << screen;
    EXPECT_LT(general, database);
    EXPECT_LT(database, other);
    for (const char* text : {"Debug mode", "Clients port", "4704", "Static", "Install service", "Exit (ESC)"})
        EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
    EXPECT_LT(screen.find("Clients mode"), screen.find("Install service")) << "buttons below \"Other\"";

    Term().Keys("Escape");
    screen = WaitFor("EXIT=0");
    EXPECT_EQ(screen.find("Clients mode"), std::string::npos) << "the menu closed";
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/panicalarm.conf")) << "Esc writes nothing";
}

// The title reaches the terminal whether its entry has a status line or not.
TEST_F(VorMonMenu, TitleOnTerminalTypes) {
    for (const char* term : {"xterm", "xterm-256color", "screen", "tmux-256color"}) {
        SCOPED_TRACE(term);
        Start(term);
        WaitFor("Clients mode");
        EXPECT_EQ(Term().Title(), "Vorlak Panic Alarm service settings\n");
        Term().Keys("Escape");
        WaitFor("EXIT=0");
    }
}

// A stored clients mode other than 0 and 1 is kept: the program starts with it (dynamic).
TEST_F(VorMonMenu, ClientsModeOutsideTheListOpensTheMenu) {
    Store("Version = int32 1\n[Other]\nClients mode = int32 2\n");
    Start("xterm");
    std::string screen = WaitFor("Clients mode");
    EXPECT_NE(screen.find("    Clients mode               2 (not in the list)\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("correct"), std::string::npos) << screen;
    Term().Keys("Escape");
    WaitFor("EXIT=0");
}

// A port out of range: the menu shows it marked and takes a correction; the
// service refuses to start, naming the file, the setting and the value.
TEST_F(VorMonMenu, PortOutOfRangeIsMarkedAndRefusedByTheService) {
    for (const char* value : {"0", "70000", "-5"}) {
        SCOPED_TRACE(value);
        Store(std::string("Version = int32 1\n[Other]\nClients port = int32 ") + value + "\n");
        std::string out = Service();
        EXPECT_NE(out.find(dir_ + "/panicalarm.conf: value \"Clients port\" in [Other]: " + value +
                           " is outside 1..65535"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("EXIT=1\n"), std::string::npos) << out;
    }
    Start("xterm");
    std::string screen = WaitFor("Clients port");
    EXPECT_NE(screen.find("    Clients port:              -5  <- invalid\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Stored values to correct"), std::string::npos) << screen;
    // Corrected and saved ("Save and exit" is the last button but one).
    Term().Keys("PgDn Up Up Up Up Up");
    WaitFor("   >Clients port:");
    Term().Keys("BSpace BSpace 4705 PgDn Up Enter");
    WaitFor("EXIT=0");
    std::ifstream in(dir_ + "/panicalarm.conf");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Clients port = int32 4705\n"), std::string::npos) << text;
}

// The machine key is gone: the passwords it protected are shown empty and
// marked; the service says what to do.
TEST_F(VorMonMenu, LostMachineKey) {
    std::string blob = ProtectData("secret", dir_);
    std::string hex;
    for (unsigned char c : blob) {
        char b[3];
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    Store("Version = int32 1\n[Database]\nPassword = bytes " + hex + "\n");
    std::filesystem::remove(MachineKeyFileName(dir_));
    std::string out = Service();
    EXPECT_NE(out.find("value \"Password\" in [Database]: the machine key " + MachineKeyFileName(dir_) +
                       " is missing"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("enter the passwords again in the settings menu"), std::string::npos) << out;
    EXPECT_NE(out.find("EXIT=1\n"), std::string::npos) << out;
    Start("xterm");
    std::string screen = WaitFor("Clients mode");
    EXPECT_NE(screen.find("    Password:                  <- unreadable, type it again\n"), std::string::npos)
        << screen;
    Term().Keys("Escape");
    WaitFor("EXIT=0");
}

}  // namespace
}  // namespace vorlak
