#include <gtest/gtest.h>

#include "Console/KeyDecoder.h"

namespace vorlak {
namespace {

// Key codes as the menu reads them; E(n) is an extended key (0, n).
std::string E(int n) { return std::string(1, '\0') + char(n); }
std::string C(int c) { return std::string(1, char(c)); }

struct TKeyCase {
    const char* Terminal;  // terminfo entry loaded, or "" for none
    std::string Bytes;     // what the terminal sends
    std::string Keys;      // the codes read
};

std::ostream& operator<<(std::ostream& os, const TKeyCase& c) {
    os << (*c.Terminal ? c.Terminal : "(none)") << " [";
    for (unsigned char b : c.Bytes) os << ' ' << int(b);
    return os << " ]";
}

class KeyDecoderTable : public ::testing::TestWithParam<TKeyCase> {};

// Whole input at once, then byte by byte: both give the same codes.
TEST_P(KeyDecoderTable, DecodesWholeAndSplit) {
    const TKeyCase& c = GetParam();
    for (bool split : {false, true}) {
        TKeyDecoder d;
        if (*c.Terminal) {
            ASSERT_TRUE(d.LoadTerminfo(c.Terminal)) << c.Terminal;
        }
        if (split) {
            for (char b : c.Bytes) d.Feed(&b, 1);
        } else {
            d.Feed(c.Bytes);
        }
        d.Idle(TKeyDecoder::EscDelay);
        d.Idle(TKeyDecoder::PasteTimeout);
        EXPECT_EQ(d.TakeAll(), c.Keys) << c << (split ? " split" : " whole");
        EXPECT_FALSE(d.Waiting());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, KeyDecoderTable,
    ::testing::Values(
        // xterm: cursor keys in both modes, modifiers, function keys
        TKeyCase{"xterm", "\x1bOA", E(72)}, TKeyCase{"xterm", "\x1b[A", E(72)}, TKeyCase{"xterm", "\x1b[B", E(80)},
        TKeyCase{"xterm", "\x1bOD", E(75)}, TKeyCase{"xterm", "\x1b[C", E(77)}, TKeyCase{"xterm", "\x1bOH", E(71)},
        TKeyCase{"xterm", "\x1bOF", E(79)}, TKeyCase{"xterm", "\x1b[5~", E(73)}, TKeyCase{"xterm", "\x1b[6~", E(81)},
        TKeyCase{"xterm", "\x1b[2~", E(82)}, TKeyCase{"xterm", "\x1b[3~", E(83)}, TKeyCase{"xterm", "\x1b[Z", E(15)},
        TKeyCase{"xterm", "\x1bOP", E(59)}, TKeyCase{"xterm", "\x1b[15~", E(63)}, TKeyCase{"xterm", "\x1b[21~", E(68)},
        TKeyCase{"xterm", "\x1b[23~", E(133)}, TKeyCase{"xterm", "\x1b[24~", E(134)},
        TKeyCase{"xterm", "\x1b[1;5D", E(115)}, TKeyCase{"xterm", "\x1b[1;5C", E(116)},
        TKeyCase{"xterm", "\x1b[1;2A", E(72)}, TKeyCase{"xterm", "\x1b[1;3A", E(152)},
        TKeyCase{"xterm", "\x1b[1;7B", E(160)}, TKeyCase{"xterm", "\x1b[3;5~", E(147)},
        TKeyCase{"xterm", "\x1b[5;5~", E(132)}, TKeyCase{"xterm", "\x1b[1;2P", E(84)},
        TKeyCase{"xterm", "\x1b[1;5P", E(94)}, TKeyCase{"xterm", "\x1b[15;3~", E(108)},
        // xterm: plain keys and controls
        TKeyCase{"xterm", "a", "a"}, TKeyCase{"xterm", "Z", "Z"}, TKeyCase{"xterm", "\r", C(13)},
        TKeyCase{"xterm", "\t", C(9)}, TKeyCase{"xterm", "\x03", C(3)}, TKeyCase{"xterm", "\x16", C(22)},
        TKeyCase{"xterm", "\x7f", C(8)}, TKeyCase{"xterm", "\x08", C(127)}, TKeyCase{"xterm", "\n", C(10)},
        TKeyCase{"xterm", "\x1b", C(27)}, TKeyCase{"xterm", "\x1b\x1b", C(27) + C(27)},
        TKeyCase{"xterm", "\x1b" "a", E(30)}, TKeyCase{"xterm", "\x1b" "1", E(120)},
        TKeyCase{"xterm", "\x1b\r", E(166)},
        // Linux console
        TKeyCase{"linux", "\x1b[A", E(72)}, TKeyCase{"linux", "\x1b[[A", E(59)}, TKeyCase{"linux", "\x1b[[E", E(63)},
        TKeyCase{"linux", "\x1b[1~", E(71)}, TKeyCase{"linux", "\x1b[4~", E(79)}, TKeyCase{"linux", "\x1b\t", E(15)},
        TKeyCase{"linux", "\x7f", C(8)},
        // rxvt
        TKeyCase{"rxvt", "\x1b[7~", E(71)}, TKeyCase{"rxvt", "\x1b[8~", E(79)}, TKeyCase{"rxvt", "\x1b[11~", E(59)},
        TKeyCase{"rxvt", "\x1b[a", E(72)}, TKeyCase{"rxvt", "\x1bOd", E(115)}, TKeyCase{"rxvt", "\x1b[3^", E(147)},
        TKeyCase{"rxvt", "\x1b[2$", E(82)}, TKeyCase{"rxvt", "\x1b[5@", E(132)},
        // screen and tmux
        TKeyCase{"screen", "\x1bOA", E(72)}, TKeyCase{"screen", "\x1b[1~", E(71)},
        TKeyCase{"tmux-256color", "\x1b[4~", E(79)}, TKeyCase{"tmux-256color", "\x1b[3~", E(83)},
        // vt100/vt220 send ^H for Backspace; then DEL is Ctrl+Backspace
        TKeyCase{"vt100", "\x08", C(8)}, TKeyCase{"vt100", "\x7f", C(127)}, TKeyCase{"vt100", "\x1bOt", E(63)},
        TKeyCase{"vt220", "\x1b[A", E(72)},
        // no terminfo at all: the common forms still work
        TKeyCase{"", "\x1b[A\x1bOB\x1b[3~\x1b[Z", E(72) + E(80) + E(83) + E(15)},
        // UTF-8 to the 8-bit code page
        TKeyCase{"xterm", "\xc4\x85", C(0xE0)}, TKeyCase{"xterm", "\xc5\xa0", C(0xD0)},
        TKeyCase{"xterm", "\xe2\x82\xac", C(0x80)}, TKeyCase{"xterm", "a\xc4\x85" "b", "a" + C(0xE0) + "b"}));

// Input that must never come out as Esc or as typed characters.
INSTANTIATE_TEST_SUITE_P(
    BadInput, KeyDecoderTable,
    ::testing::Values(
        TKeyCase{"xterm", std::string("\0", 1), ""},                    // NUL
        TKeyCase{"xterm", "\xd0\xb6", ""},                               // a letter the code page lacks
        TKeyCase{"xterm", "\xcb\x99", ""},                               // U+02D9, code 255: no key
        TKeyCase{"xterm", "a\xcb\x99" "b", "ab"},
        TKeyCase{"xterm", "\x1b[200~a\xcb\x99" "b\x1b[201~", "ab"},      // nor in a paste
        TKeyCase{"xterm", "\xc4", ""},                                   // cut UTF-8
        TKeyCase{"xterm", "\xc4" "a", "a"},                              // broken UTF-8, then a key
        TKeyCase{"xterm", "\xff\xfe\x85", ""},                           // bytes that are never UTF-8
        TKeyCase{"xterm", "\xc0\x80\xc1\xbf", ""},                       // overlong forms
        TKeyCase{"xterm", "\xe0\x80\xaf", ""},                           // overlong three-byte form
        TKeyCase{"xterm", "\xed\xa0\x80", ""},                           // surrogate
        TKeyCase{"xterm", "\xf4\x90\x80\x80", ""},                       // above U+10FFFF
        TKeyCase{"xterm", "\x9b" "A", "A"},                              // C1 CSI is not an escape
        TKeyCase{"xterm", "\x1b[", ""},                                  // cut sequence
        TKeyCase{"xterm", "\x1b[1;5", ""},                               // cut sequence with parameters
        TKeyCase{"xterm", "\x1bO", ""},                                  // cut SS3
        TKeyCase{"xterm", "\x1b[99~", ""},                               // unknown key number
        TKeyCase{"xterm", "\x1b[?1;2c", ""},                             // a terminal report
        TKeyCase{"xterm", "\x1b[1;5\x03", C(3)},                          // control inside: sequence dropped
        TKeyCase{"xterm", "\x1b[" + std::string(100, '1') + "Ax", "x"},  // overlong sequence
        TKeyCase{"xterm", "\x1b[" + std::string(100, '1') + "\x1b[A", E(72)},
        TKeyCase{"xterm", "\x1b\x01", ""},                               // Esc and a control
        TKeyCase{"xterm", "\x1b\xc4\x85", ""},                           // Esc and a non-ASCII letter
        // bracketed paste: text typed, controls dropped, end marker needed
        TKeyCase{"xterm", "\x1b[200~ab\r\n\tc\x1b[201~", "abc"},
        TKeyCase{"xterm", "\x1b[200~a\x1b" "b\x1b[201~", "ab"},
        TKeyCase{"xterm", "\x1b[200~\xc4\x85\x1b[201~", C(0xE0)},
        TKeyCase{"xterm", "\x1b[200~\x1b[A\x1b[201~", "[A"},
        TKeyCase{"xterm", "\x1b[200~abc", ""},                           // end marker missing
        TKeyCase{"xterm", "\x1b[200~abc\x1b[201", ""}));

TEST(KeyDecoder, LoneEscWaitsForQuiet) {
    TKeyDecoder d;
    d.Feed("\x1b");
    EXPECT_TRUE(d.Waiting());
    d.Idle(TKeyDecoder::EscDelay - 1);
    EXPECT_FALSE(d.HasKey());
    d.Feed("[");  // the rest arrives late but before the delay: still one key
    d.Feed("B");
    EXPECT_EQ(d.TakeAll(), E(80));
    d.Feed("\x1b");
    d.Idle(TKeyDecoder::EscDelay);
    EXPECT_EQ(d.TakeAll(), C(27));
}

TEST(KeyDecoder, UnfinishedPasteIsDroppedAfterItsTimeOut) {
    TKeyDecoder d;
    d.Feed("\x1b[200~secret");
    d.Idle(TKeyDecoder::EscDelay);
    EXPECT_TRUE(d.InPaste());
    EXPECT_FALSE(d.HasKey());
    d.Idle(TKeyDecoder::PasteTimeout);
    EXPECT_FALSE(d.InPaste());
    d.Feed("x");
    EXPECT_EQ(d.TakeAll(), "x");
}

TEST(KeyDecoder, PasteIsLimited) {
    TKeyDecoder d;
    d.Feed("\x1b[200~" + std::string(TKeyDecoder::MaxPaste + 100, 'a') + "\x1b[201~");
    EXPECT_EQ(d.TakeAll().size(), TKeyDecoder::MaxPaste);
}

TEST(KeyDecoder, NextKeyGivesExtendedKeysInTwoSteps) {
    TKeyDecoder d;
    d.Feed("\x1b[Zq");
    EXPECT_EQ(d.NextKey(), 0);
    EXPECT_EQ(d.NextKey(), 15);
    EXPECT_EQ(d.NextKey(), 'q');
    EXPECT_FALSE(d.HasKey());
}

TEST(KeyDecoder, UnknownTerminalType) {
    TKeyDecoder d;
    EXPECT_FALSE(d.LoadTerminfo("no-such-terminal-type"));
    d.Feed("\x1b[D");
    EXPECT_EQ(d.TakeAll(), E(75));
}

}  // namespace
}  // namespace vorlak
