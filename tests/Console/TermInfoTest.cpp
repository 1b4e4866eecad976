// Capabilities as the console writes them: parameters filled in and
// terminfo's padding marks ("$<5>") handled by tputs, never written out.
#include <gtest/gtest.h>

#include "Console/TermInfo.h"

namespace vorlak {
namespace {

struct TCapCase {
    const char* Terminal;
    const char* Name;
    int A, B;
    bool Parameters;
    const char* Bytes;  // what goes to the terminal
};

std::ostream& operator<<(std::ostream& os, const TCapCase& c) { return os << c.Terminal << " " << c.Name; }

class TermCapsTable : public ::testing::TestWithParam<TCapCase> {};

TEST_P(TermCapsTable, WrittenWithoutPaddingMarks) {
    const TCapCase& c = GetParam();
    TTermCaps caps;
    ASSERT_TRUE(caps.Load(c.Terminal));
    std::string cap = caps.Raw(c.Name);
    ASSERT_FALSE(cap.empty());
    EXPECT_EQ(c.Parameters ? caps.Out(cap, c.A, c.B) : caps.Out(cap), c.Bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, TermCapsTable,
    ::testing::Values(TCapCase{"vt100", "cup", 5, 10, true, "\x1b[6;11H"},  // stored with $<5>
                      TCapCase{"vt100", "rev", 0, 0, false, "\x1b[7m"},      // stored with $<2>
                      TCapCase{"vt100", "sgr0", 0, 0, false, "\x1b[m\x0f"},  // stored with $<2>
                      TCapCase{"vt102", "cup", 0, 0, true, "\x1b[1;1H"},
                      TCapCase{"xterm", "cup", 23, 79, true, "\x1b[24;80H"},
                      TCapCase{"xterm-256color", "setab", 15, 0, true, "\x1b[107m"},
                      TCapCase{"xterm", "setaf", 4, 0, true, "\x1b[34m"},
                      TCapCase{"tmux-256color", "tsl", 0, 0, true, "\x1b]0;"}));

TEST(TermCaps, UnknownTypeAndFlags) {
    TTermCaps caps;
    EXPECT_FALSE(caps.Load("vorlak-no-such-terminal"));
    EXPECT_FALSE(caps.Loaded());
    EXPECT_EQ(caps.Raw("cup"), "");
    EXPECT_EQ(caps.Out("\x1b[7m"), "\x1b[7m");  // a built-in form goes out as it is
    ASSERT_TRUE(caps.Load("xterm"));
    EXPECT_TRUE(caps.Flag("XT"));   // an extended flag: takes the xterm title
    EXPECT_EQ(caps.Number("colors"), 8);
    EXPECT_EQ(caps.Raw("tsl"), "");  // no status line
    ASSERT_TRUE(caps.Load("linux"));
    EXPECT_FALSE(caps.Flag("XT"));
    EXPECT_EQ(caps.Raw("smcup"), "");  // no alternate screen
}

}  // namespace
}  // namespace vorlak
