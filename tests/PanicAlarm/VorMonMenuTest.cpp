// VorMonSvc without parameters on a real terminal (tmux): the settings menu
// with its three categories; Esc leaves it without writing anything.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace vorlak {
namespace {

std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

class VorMonMenu : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
        char tmpl[] = "/tmp/vorlak-vormonmenuXXXXXX";
        dir_ = mkdtemp(tmpl);
        tmux_ = "/usr/bin/tmux -L vorlak-vormon-" + std::to_string(getpid()) + " ";
        Shell(tmux_ + "-f /dev/null new-session -d -s m -x 80 -y 24 'VORLAK_CONFIG_DIR=" + dir_ + " TERM=tmux-256color " +
              VORMONSVC_PATH + "; sleep 5'");
    }
    void TearDown() override {
        if (!tmux_.empty()) Shell(tmux_ + "kill-server 2>/dev/null");
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string WaitFor(const std::string& text) {
        std::string screen;
        for (int i = 0; i < 250; ++i) {
            screen = Shell(tmux_ + "capture-pane -p -t m");
            if (screen.find(text) != std::string::npos) return screen;
            usleep(20000);
        }
        ADD_FAILURE() << "the screen never showed \"" << text << "\":\n" << screen;
        return screen;
    }
    std::string dir_, tmux_;
};

TEST_F(VorMonMenu, ShowsItsCategoriesAndLeavesWithEsc) {
    std::string screen = WaitFor("Clients mode");
    // the title goes to the terminal's title line
    EXPECT_EQ(Shell(tmux_ + "display -p -t m '#{pane_title}'"), "Vorlak Panic Alarm service settings\n");
    size_t general = screen.find("General"), database = screen.find("Database"), other = screen.find("Other");
    ASSERT_NE(general, std::string::npos) << screen;
    ASSERT_NE(database, std::string::npos) << screen;
    ASSERT_NE(other, std::string::npos) << screen;
    EXPECT_LT(general, database);
    EXPECT_LT(database, other);
    for (const char* text : {"Debug mode", "Clients port", "4704", "Static", "Install service", "Exit (ESC)"})
        EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
    EXPECT_LT(screen.find("Clients mode"), screen.find("Install service")) << "buttons below \"Other\"";

    Shell(tmux_ + "send-keys -t m Escape");
    for (int i = 0; i < 250 && Shell(tmux_ + "capture-pane -p -t m").find("Clients mode") != std::string::npos; ++i)
        usleep(20000);
    EXPECT_EQ(Shell(tmux_ + "capture-pane -p -t m").find("Clients mode"), std::string::npos) << "the menu closed";
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/panicalarm.conf")) << "Esc writes nothing";
}

}  // namespace
}  // namespace vorlak
