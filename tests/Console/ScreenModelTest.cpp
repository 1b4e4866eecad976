/*
 * Checks TScreenModel: a buffer of character cells with attributes, a text window inside it, a
 * cursor and a view. SetWindow and MoveCursor take 1-based coordinates, while Cell, RowText and
 * the cursor getters are 0-based, so each test converts between the two. Writes through the window
 * (WriteOut, ClearWindow, InsertLine, DeleteLine, ClearToLineEnd) must stay inside it, whereas
 * WriteText ignores the window and wraps at the buffer edge. Table tests print only a name or the
 * corners when they fail.
 */
#include <gtest/gtest.h>

#include "Console/ScreenModel.h"

namespace vorlak {
namespace {

struct TWindowCase {
    int X1, Y1, X2, Y2;
    bool Valid;
};

std::ostream& operator<<(std::ostream& os, const TWindowCase& c) {
    return os << c.X1 << "," << c.Y1 << "," << c.X2 << "," << c.Y2;
}

class WindowValidity : public ::testing::TestWithParam<TWindowCase> {};

// The window is first set to 10..20, so a rejected call is seen to fall back to the whole buffer
// rather than keep the earlier window.
TEST_P(WindowValidity, InvalidWindowBecomesTheWholeBuffer) {
    TScreenModel s(80, 25);
    s.SetWindow(10, 10, 20, 20);
    const TWindowCase& c = GetParam();
    EXPECT_EQ(s.SetWindow(c.X1, c.Y1, c.X2, c.Y2), c.Valid);
    if (c.Valid) {
        EXPECT_EQ(s.WindowLeft(), c.X1 - 1);
        EXPECT_EQ(s.WindowTop(), c.Y1 - 1);
        EXPECT_EQ(s.WindowRight(), c.X2 - 1);
        EXPECT_EQ(s.WindowBottom(), c.Y2 - 1);
    } else {
        EXPECT_TRUE(s.WindowIsWholeBuffer());
    }
}

// The buffer is 80x25: a single column, a zero corner, corners beyond 80 or 25, or reversed
// corners are rejected, while a single row is accepted.
INSTANTIATE_TEST_SUITE_P(Table, WindowValidity,
                         ::testing::Values(TWindowCase{5, 3, 5, 10, false},  // one column
                                           TWindowCase{5, 3, 20, 3, true},   // one row
                                           TWindowCase{0, 0, 0, 0, false}, TWindowCase{1, 1, 80, 25, true},
                                           TWindowCase{1, 1, 81, 25, false}, TWindowCase{1, 1, 80, 26, false},
                                           TWindowCase{3, 5, 2, 9, false}, TWindowCase{3, 5, 9, 4, false}));

TEST(ScreenModel, CursorOutsideTheWindowIsIgnored) {
    TScreenModel s(80, 25);
    // The window is 0-based columns 10..19 and rows 5..9, and MoveCursor is window-relative, so
    // (2,3) lands at column 10+1 = 11, row 5+2 = 7.
    s.SetWindow(11, 6, 20, 10);
    s.MoveCursor(2, 3);
    EXPECT_EQ(s.CursorColumn(), 11);
    EXPECT_EQ(s.CursorRow(), 7);
    // Each pair lies outside the 10x5 window (zero, past 10 columns or 5 rows, or negative), so
    // the cursor must stay at 11,7.
    for (auto [x, y] : {std::pair{0, 1}, {1, 0}, {11, 1}, {1, 6}, {-1, 2}}) {
        s.MoveCursor(x, y);
        EXPECT_EQ(s.CursorColumn(), 11) << x << "," << y;
        EXPECT_EQ(s.CursorRow(), 7) << x << "," << y;
    }
}

// One text written through the window writer: where the characters land and
// where the cursor stands afterwards (rows relative to the window).
struct TWriteCase {
    const char* Name;
    std::string Text;
    std::vector<std::string> Rows;  // window rows after the write (width 10)
    int CursorX, CursorY;           // 1-based window position
};

std::ostream& operator<<(std::ostream& os, const TWriteCase& c) { return os << c.Name; }

class WindowWriter : public ::testing::TestWithParam<TWriteCase> {};

TEST_P(WindowWriter, WritesCellsAndCursor) {
    const TWriteCase& c = GetParam();
    TScreenModel s(30, 10);
    // Mark the whole buffer so that writes outside the window would show.
    s.SetAttribute(0x11);
    s.WriteText(std::string(300, '#'));
    s.SetAttribute(0x70);
    // In 0-based cells the window is columns 5..14 and rows 2..4, which are the ranges the loops
    // below read and skip.
    s.SetWindow(6, 3, 15, 5);  // 10 columns, 3 rows
    s.ClearWindow();
    s.WriteOut(c.Text);
    for (int y = 0; y < 3; ++y) {
        std::string row;
        for (int x = 5; x < 15; ++x) row += char(s.Cell(x, 2 + y).Char);
        EXPECT_EQ(row, c.Rows[size_t(y)]) << c.Name << " row " << y;
    }
    // Converts the 0-based buffer cursor into the table's 1-based window position; for example,
    // buffer column 8 gives 8-5+1 = 4.
    EXPECT_EQ(s.CursorColumn() - 5 + 1, c.CursorX) << c.Name;
    EXPECT_EQ(s.CursorRow() - 2 + 1, c.CursorY) << c.Name;
    // Nothing outside the window changed.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 30; ++x)
            if (x < 5 || x > 14 || y < 2 || y > 4) {
                ASSERT_EQ(s.Cell(x, y).Char, '#') << c.Name << " at " << x << "," << y;
                ASSERT_EQ(s.Cell(x, y).Attr, 0x11) << c.Name;
            }
}

// The cursor columns show the rules: a full row leaves the cursor at (1,2), a tab from 'a' moves
// to 0-based column 8, a tab never goes past the window's edge, and a backspace at column 1 does
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowWriter,
    ::testing::Values(
        TWriteCase{"short", "abc", {"abc       ", "          ", "          "}, 4, 1},
        TWriteCase{"exactly full row", "0123456789", {"0123456789", "          ", "          "}, 1, 2},
        TWriteCase{"wraps", "0123456789abc", {"0123456789", "abc       ", "          "}, 4, 2},
        TWriteCase{"scrolls the window only", "0123456789abcdefghijABCDEFGHIJxy",
                   {"abcdefghij", "ABCDEFGHIJ", "xy        "}, 3, 3},
        TWriteCase{"line feed", "ab\ncd", {"ab        ", "cd        ", "          "}, 3, 2},
        TWriteCase{"carriage return", "abcd\rX", {"Xbcd      ", "          ", "          "}, 2, 1},
        TWriteCase{"backspace", "abc\b\bX", {"aX        ", "          ", "          "}, 3, 1},
        TWriteCase{"backspace at start", "\bab", {"ab        ", "          ", "          "}, 3, 1},
        TWriteCase{"tab", "a\tb", {"a       b ", "          ", "          "}, 10, 1},
        TWriteCase{"tab at most to the edge", "abcdefghi\tX", {"abcdefghi ", "X         ", "          "}, 2, 2},
        TWriteCase{"bell is not drawn", "a\ab", {"ab        ", "          ", "          "}, 3, 1}));

TEST(ScreenModel, FiftyCharactersInA45ColumnWindow) {
    TScreenModel s(80, 25);
    // The window is 0-based columns 31..75, 45 wide. Of 50 characters, 45 fill row 2 and 5 start
    // row 3, so the cursor ends at 31+5.
    s.SetWindow(32, 3, 76, 4);
    s.ClearWindow();
    s.WriteOut(std::string(50, 'x'));
    EXPECT_EQ(s.CursorColumn(), 31 + 5);
    EXPECT_EQ(s.CursorRow(), 3);
    EXPECT_EQ(s.Cell(31, 3).Char, 'x');
    EXPECT_EQ(s.Cell(36, 3).Char, ' ');
    // on the last row the window scrolls by one row
    s.WriteOut(std::string(45, 'y'));
    EXPECT_EQ(s.Cell(31, 2).Char, 'x');
    EXPECT_EQ(s.Cell(40, 2).Char, 'y');
    EXPECT_EQ(s.Cell(31, 3).Char, 'y');
    EXPECT_EQ(s.Cell(40, 3).Char, ' ');
}

TEST(ScreenModel, InsertAndDeleteLineStayInTheWindow) {
    TScreenModel s(20, 8);
    // Row y is filled with the letter 'A'+y, so after a shift each part of a row shows where it
    // came from.
    for (int y = 0; y < 8; ++y) {
        s.MoveCursor(1, y + 1);
        s.WriteText(std::string(20, char('A' + y)));
    }
    s.SetWindow(3, 2, 10, 6);  // rows 1..5 (0-based), columns 2..9
    s.MoveCursor(1, 2);        // row 2
    s.SetAttribute(0x2F);
    // A blank row in attribute 0x2F enters window row 2, and window rows 2..4 move down one, so
    // row 5 loses its F part. Columns outside 2..9 and rows 1 and 6 are left alone.
    s.InsertLine();
    EXPECT_EQ(s.RowText(1), std::string(20, 'B'));
    EXPECT_EQ(s.RowText(2), "CC        CCCCCCCCCC");
    EXPECT_EQ(s.Cell(2, 2).Attr, 0x2F);
    EXPECT_EQ(s.RowText(3), "DDCCCCCCCCDDDDDDDDDD");
    EXPECT_EQ(s.RowText(5), "FFEEEEEEEEFFFFFFFFFF");  // the window's bottom row lost F
    EXPECT_EQ(s.RowText(6), std::string(20, 'G'));
    // DeleteLine at the same row reverses the shift: window rows 3..5 move up, and the bottom
    // window row is filled blank.
    s.DeleteLine();
    EXPECT_EQ(s.RowText(2), std::string(20, 'C'));
    EXPECT_EQ(s.RowText(4), "EEEEEEEEEEEEEEEEEEEE");
    EXPECT_EQ(s.RowText(5), "FF        FFFFFFFFFF");
}

TEST(ScreenModel, ClearToLineEndAndClearWindow) {
    TScreenModel s(20, 5);
    s.WriteText(std::string(100, '#'));
    s.SetWindow(5, 2, 12, 4);
    // Window cursor (3,2) is buffer column 4+2 = 6, row 2. Clearing stops at the window's right
    // edge, column 11, so columns 6..11 blank.
    s.MoveCursor(3, 2);
    s.ClearToLineEnd();
    EXPECT_EQ(s.RowText(2), "######      ########");
    // Blanks window rows 1..3 in columns 4..11 and moves the cursor to the window's top-left
    // corner, which is 0-based column 4, row 1.
    s.ClearWindow();
    EXPECT_EQ(s.RowText(1), "####        ########");
    EXPECT_EQ(s.RowText(0), std::string(20, '#'));
    EXPECT_EQ(s.CursorColumn(), 4);
    EXPECT_EQ(s.CursorRow(), 1);
}

TEST(ScreenModel, WriteTextWrapsAtTheBufferEdge) {
    TScreenModel s(10, 3);
    s.SetWindow(2, 1, 5, 2);  // direct writes ignore the window
    s.MoveCursor(3, 1);
    // MoveCursor is still window-relative, so (3,1) is buffer column 3. The text then fills
    // columns 3..9 and wraps at the buffer edge, not at the window's right edge at column 4.
    s.WriteText("abcdefghij");
    EXPECT_EQ(s.RowText(0), "   abcdefg");
    EXPECT_EQ(s.RowText(1), "hij       ");
    s.WriteText("");  // an empty text is a line break
    EXPECT_EQ(s.CursorColumn(), 0);
    EXPECT_EQ(s.CursorRow(), 2);
}

TEST(ScreenModel, ColoursAreTheTwoHalvesOfTheAttribute) {
    TScreenModel s;
    s.SetAttribute(0x07);
    // The background is the high four bits: 15 over 0x07 gives 0xF7. SetTextColor then replaces
    // only the low four bits.
    s.SetTextBackground(15);
    EXPECT_EQ(s.Attribute(), 0xF7);
    s.SetTextColor(4);
    EXPECT_EQ(s.Attribute(), 0xF4);
    s.SetTextBackground(0x12);  // only four bits count
    EXPECT_EQ(s.Attribute(), 0x24);
}

TEST(ScreenModel, ViewFollowsTheCursorInATallBuffer) {
    TScreenModel s(80, 12);
    // The view stays 12 rows tall. A cursor at 0-based row 19 scrolls the view top to 8, so the
    // cursor is its last row; moving to row 2 scrolls the view back so the cursor is its top row.
    s.GrowBuffer(80, 30);
    EXPECT_EQ(s.BufferHeight(), 30);
    EXPECT_EQ(s.ViewHeight(), 12);
    s.MoveCursor(1, 20);
    EXPECT_EQ(s.ViewTop(), 20 - 12);
    s.MoveCursor(1, 3);
    EXPECT_EQ(s.ViewTop(), 2);
    s.GrowBuffer(40, 10);  // never shrinks
    EXPECT_EQ(s.BufferWidth(), 80);
    EXPECT_EQ(s.BufferHeight(), 30);
}

}  // namespace
}  // namespace vorlak
