// VorOneWireSvc without parameters on a real terminal (tmux): the settings
// menu with only the common categories; Esc leaves it without writing anything.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testutil/TmuxSession.h"

namespace vorlak {
namespace {

using testutil::TmuxSession;

TEST(VorOneWireMenu, ShowsTheCommonCategoriesAndLeavesWithEsc) {
    if (!testutil::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array; the
    // service's config directory points here, so nothing outside it is touched.
    char tmpl[] = "/tmp/vorlak-owmenuXXXXXX";
    std::string dir = mkdtemp(tmpl);
    {
        // The trailing "; sleep 5" keeps the pane open for a while after the service exits, so the
        // screen can still be read after Esc.
        TmuxSession term("owmenu", 80, 24,
                         "VORLAK_CONFIG_DIR=" + dir + " TERM=tmux-256color " + VORONEWIRESVC_PATH + "; sleep 5");
        std::string screen;
        term.WaitFor("Install service", screen);
        // The assert, not the wait, decides the outcome; the screen is printed on failure.
        ASSERT_NE(screen.find("Install service"), std::string::npos) << screen;
        EXPECT_EQ(term.Title(), "Vorlak 1-Wire service settings\n");
        size_t general = screen.find("General"), database = screen.find("Database");
        ASSERT_NE(general, std::string::npos) << screen;
        ASSERT_NE(database, std::string::npos) << screen;
        // Positions in the screen text give the on-screen order: General must come before
        // Database.
        EXPECT_LT(general, database);
        EXPECT_EQ(screen.find("Other"), std::string::npos) << "no settings of its own\n" << screen;

        term.Keys("Escape");
        term.WaitGone("Install service");
        EXPECT_EQ(term.Screen().find("Install service"), std::string::npos) << "the menu closed";
        // The directory starts empty, so any 1-wire.conf here could only have come from the menu.
        EXPECT_FALSE(std::filesystem::exists(dir + "/1-wire.conf")) << "Esc writes nothing";
    }
    // Runs after the block holding the session has closed.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorlak
