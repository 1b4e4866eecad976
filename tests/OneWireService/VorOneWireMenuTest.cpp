// VorOneWireSvc without parameters on a real terminal (tmux): the settings
// menu with only the common categories; Esc leaves it without writing anything.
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

TEST(VorOneWireMenu, ShowsTheCommonCategoriesAndLeavesWithEsc) {
    if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    char tmpl[] = "/tmp/vorlak-owmenuXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string tmux = "/usr/bin/tmux -L vorlak-owmenu-" + std::to_string(getpid()) + " ";
    Shell(tmux + "-f /dev/null new-session -d -s m -x 80 -y 24 'VORLAK_CONFIG_DIR=" + dir + " TERM=tmux-256color " +
          VORONEWIRESVC_PATH + "; sleep 5'");
    std::string screen;
    for (int i = 0; i < 250 && screen.find("Install service") == std::string::npos; ++i) {
        usleep(20000);
        screen = Shell(tmux + "capture-pane -p -t m");
    }
    ASSERT_NE(screen.find("Install service"), std::string::npos) << screen;
    EXPECT_EQ(Shell(tmux + "display -p -t m '#{pane_title}'"), "Vorlak 1-Wire service settings\n");
    size_t general = screen.find("General"), database = screen.find("Database");
    ASSERT_NE(general, std::string::npos) << screen;
    ASSERT_NE(database, std::string::npos) << screen;
    EXPECT_LT(general, database);
    EXPECT_EQ(screen.find("Other"), std::string::npos) << "no settings of its own\n" << screen;

    Shell(tmux + "send-keys -t m Escape");
    for (int i = 0; i < 250 && Shell(tmux + "capture-pane -p -t m").find("Install service") != std::string::npos; ++i)
        usleep(20000);
    EXPECT_EQ(Shell(tmux + "capture-pane -p -t m").find("Install service"), std::string::npos) << "the menu closed";
    EXPECT_FALSE(std::filesystem::exists(dir + "/1-wire.conf")) << "Esc writes nothing";
    Shell(tmux + "kill-server 2>/dev/null");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorlak
