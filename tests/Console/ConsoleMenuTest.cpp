#include <gtest/gtest.h>

#include "MenuTestSupport.h"
#include "Platform/Protection.h"

namespace vorlak {
namespace {

using namespace test;

// Runs the common setup's menu headless on a view of the given size; atEnd
// sees the screen when the keys are used up (then Esc leaves the menu).
class ConsoleMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VORLAK_UNIT_DIR", units.Path().c_str(), 1);
        ConsoleTakeTones();
    }
    void TearDown() override {
        ConsoleClearHeadless();
        unsetenv("VORLAK_UNIT_DIR");
    }
    std::unique_ptr<TTestSetup> Load() {
        auto s = std::make_unique<TTestSetup>(dir.Path());
        s->Init();
        s->LoadSettings();
        return s;
    }
    // The rows below the buttons, each without its trailing spaces, joined by a space.
    std::string MessageText(const TScreenModel& s) const {
        std::string out;
        for (int y = setup->Menu->MessageRow() - 1; y < s.BufferHeight(); ++y) {
            std::string row = s.RowText(y);
            row.erase(row.find_last_not_of(' ') + 1);
            if (row.size() > 2) out += (out.empty() ? "" : " ") + row.substr(2);
        }
        return out;
    }
    TTestSetup& Make(bool extra = false) {
        setup = std::make_unique<TTestSetup>(dir.Path(), extra);
        setup->Init();
        setup->LoadSettings();
        return *setup;
    }
    // Runs the menu; returns the screen as it was when the keys ran out.
    TScreenModel Run(const std::string& keys, int columns = 80, int rows = 25) {
        TScreenModel seen;
        ConsoleSetHeadless(columns, rows, keys, [&](const TScreenModel& s) { seen = s; });
        setup->Execute();
        return seen;
    }
    TTempDir dir, units;
    std::unique_ptr<TTestSetup> setup;
};

TEST(ConsoleLayer, TonesBelow37HzPlayNothing) {
    ConsoleTakeTones();
    Tone(20, 100);
    Tone(36, 100);
    EXPECT_EQ(ConsoleTakeTones(), 0);
    Tone(37, 10);
    Tone(6000, 200);
    EXPECT_EQ(ConsoleTakeTones(), 2);
    Sound(800);
    NoSound();
    Delay(0);
    EXPECT_EQ(ConsoleTakeTones(), 0);
    Sound(800);
    Delay(0);
    EXPECT_EQ(ConsoleTakeTones(), 1);
}

TEST_F(ConsoleMenuTest, LayoutAndColoursAt80x25) {
    Make();
    TScreenModel s = Run("");
    EXPECT_EQ(s.BufferWidth(), 80);
    struct TRow {
        int Y;
        const char* Label;
        const char* Value;
    };
    const TRow rows[] = {{2, " >Core service address:", "127.0.0.1"},
                         {3, "  Core service port:", "4701"},
                         {4, "  Core service password:", ""},
                         {7, "  Server address:", "127.0.0.1"},
                         {8, "  Port number:", "3050"},
                         {9, "  Database name:", "vorlak_serv"},
                         {10, "  Username:", "SYSDBA"},
                         {11, "  Password:", "*********"}};
    for (const TRow& r : rows) {
        EXPECT_EQ(Text(s, 2, r.Y, int(strlen(r.Label))), r.Label) << r.Y;
        EXPECT_EQ(Text(s, 31, r.Y, 45), r.Value + std::string(45 - strlen(r.Value), ' ')) << r.Y;
        EXPECT_EQ(s.Cell(2, r.Y).Attr, 0xF0) << r.Y;
    }
    EXPECT_EQ(Text(s, 2, 1, 7), "General");
    EXPECT_EQ(Text(s, 2, 6, 8), "Database");
    EXPECT_EQ(s.Cell(2, 1).Attr, 0xF2);  // green on white
    for (int y : {0, 5, 12, 13}) EXPECT_EQ(s.RowText(y), std::string(80, ' ')) << y;
    const char* buttons[] = {"Install service", "Restore defaults", "Save and exit", "Exit (ESC)"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Text(s, 2, 14 + i, int(strlen(buttons[i])) + 1), buttons[i] + std::string(" ")) << i;
        EXPECT_EQ(s.Cell(2, 14 + i).Attr, 0xF4) << i;  // red on white
    }
    // The focused setting's edit line is black on grey over the value area, the cursor after the text.
    EXPECT_EQ(s.Cell(31, 2).Attr, 0x70);
    EXPECT_EQ(s.Cell(75, 2).Attr, 0x70);
    EXPECT_EQ(s.Cell(76, 2).Attr >> 4, 0xF);  // outside the window: the white screen
    EXPECT_EQ(s.Cell(31, 3).Attr, 0xF0);
    EXPECT_EQ(s.CursorColumn(), 31 + 9);
    EXPECT_EQ(s.CursorRow(), 2);
    EXPECT_TRUE(s.CursorVisible());
}

TEST_F(ConsoleMenuTest, IntegerBelowMinimumIsRefusedWithATone) {
    Make();
    TScreenModel s = Run(kDown + kCtrlBack + "0" + kDown);
    EXPECT_EQ(ConsoleTakeTones(), 1);
    EXPECT_EQ(Text(s, 2, 3, 2), " >");  // the focus stayed
    EXPECT_EQ(Text(s, 31, 3, 2), "0 ");
    EXPECT_EQ(setup->CorePort, 4701);

    Make();
    s = Run(kDown + kCtrlBack + "0" + kDown + kBack + "1" + kDown);
    EXPECT_EQ(setup->CorePort, 1);
    EXPECT_EQ(Text(s, 2, 4, 2), " >");
    EXPECT_EQ(Text(s, 31, 3, 2), "1 ");
}

TEST_F(ConsoleMenuTest, EmptyIntegerIsRefused) {
    Make();
    Run(kDown + kCtrlBack + kTab);
    EXPECT_EQ(ConsoleTakeTones(), 1);
    EXPECT_EQ(setup->CorePort, 4701);
}

TEST_F(ConsoleMenuTest, EditingKeys) {
    Make();
    // In "Core service address" (127.0.0.1): Home, Del, Right, insert, End, Left, Backspace.
    Run(kHome + kDel + kRight + "X" + kEnd + kLeft + kBack + kDown);
    EXPECT_EQ(setup->CoreAddress, "2X7.0.01");
}

TEST_F(ConsoleMenuTest, TypingStopsAtTheMaximumLength) {
    Make();
    // Username (at most 16): the fifth setting.
    Run(kDown + kDown + kDown + kDown + kDown + kDown + kCtrlBack + std::string(20, 'u') + kDown);
    EXPECT_EQ(setup->DBUserName, std::string(16, 'u'));
}

TEST_F(ConsoleMenuTest, PasteKeepsAcceptedCharactersUpToTheLimit) {
    Make();
    ClipboardSetText(std::string(40, 'h'));
    Run(kCtrlV + kDown + kCtrlV + kDown);  // address, then the port with the same text: no digits
    EXPECT_EQ(setup->CoreAddress, std::string(32, 'h'));
    EXPECT_EQ(ConsoleTakeTones(), 1);  // the empty port is refused
    EXPECT_EQ(setup->CorePort, 4701);

    Make();
    ClipboardSetText("a1b2\tc3");
    Run(kDown + kCtrlV + kDown);
    EXPECT_EQ(setup->CorePort, 123);
}

TEST_F(ConsoleMenuTest, CopyTakesTheEditTextButNeverAPassword) {
    Make();
    ClipboardSetText("before");
    Run(kCtrlC);
    EXPECT_EQ(ClipboardGetText(), "127.0.0.1");
    ClipboardSetText("before");
    Make();
    Run(kDown + kDown + "s3cret" + kCtrlC + kDown);
    EXPECT_EQ(ClipboardGetText(), "before");
    EXPECT_EQ(setup->CorePassword, "s3cret");
}

TEST_F(ConsoleMenuTest, PasswordsAreMasked) {
    Make();
    TScreenModel s = Run(kDown + kDown + "abc");
    EXPECT_EQ(Text(s, 31, 4, 4), "*** ");
    EXPECT_EQ(s.RowText(4).find("abc"), std::string::npos);
    Make();
    s = Run(kDown + kDown + "abc" + kDown);
    EXPECT_EQ(Text(s, 31, 4, 4), "*** ");
    EXPECT_EQ(setup->CorePassword, "abc");
}

TEST_F(ConsoleMenuTest, EscDropsTheEditInProgressAndSavesNothing) {
    Make();
    TScreenModel s = Run("xyz");
    EXPECT_EQ(Text(s, 31, 2, 13), "127.0.0.1xyz ");
    EXPECT_EQ(setup->CoreAddress, "127.0.0.1");
    // The colours are as they were before the menu, the screen cleared in them.
    EXPECT_EQ(ConsoleScreen().Attribute(), 0x07);
    EXPECT_EQ(ConsoleScreen().Cell(40, 10), (TCell{' ', 0x07}));
    EXPECT_TRUE(ConsoleScreen().WindowIsWholeBuffer());
    Make();
    Run(kCtrlBack + "10.0.0.1" + kDown);  // confirmed, but not saved
    EXPECT_EQ(setup->CoreAddress, "10.0.0.1");
    EXPECT_FALSE(std::filesystem::exists(setup->FileName()));
}

TEST_F(ConsoleMenuTest, SaveAndExitWritesTheStore) {
    Make();
    // Address, port and password edited; PgDn, Up to "Save and exit".
    Run(kCtrlBack + "10.1.2.3" + kDown + kCtrlBack + "4800" + kDown + "pw" + kPgDn + kUp + kEnter + "ignored");
    std::string text = ReadFile(setup->FileName());
    EXPECT_NE(text.find("[General]\nCore service address = string \"10.1.2.3\"\n"
                        "Core service port = int32 4800\n"
                        "Core service password = bytes "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[Database]\nServer address = string \"127.0.0.1\"\nPort number = int32 3050\n"
                        "Database name = string \"vorlak_serv\"\nUsername = string \"SYSDBA\"\n"
                        "Password = bytes "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("plumtreen"), std::string::npos);
    EXPECT_EQ(FileMode(setup->FileName()), 0600u);
    // Loaded again by a new setup: the same values.
    TTestSetup again(dir.Path());
    again.Init();
    again.LoadSettings();
    EXPECT_EQ(again.CoreAddress, "10.1.2.3");
    EXPECT_EQ(again.CorePort, 4800);
    EXPECT_EQ(again.CorePassword, "pw");
    EXPECT_EQ(again.DBPassword, "plumtreen");
}

TEST_F(ConsoleMenuTest, SaveKeepsValuesItDoesNotKnow) {
    WriteFile(dir.File("test.conf"),
              "Version = int32 1\nOwn = string \"kept\"\n[General]\nExtra = int32 5\n[Foreign]\nX = bytes 01\n");
    Make();
    Run(kPgDn + kUp + kEnter);
    TSettingsData data = ParseSettings(ReadFile(setup->FileName()), "f");
    EXPECT_EQ(data.FindSection("")->Find("Own")->Text, "kept");
    EXPECT_EQ(data.FindSection("")->Find("Version")->Number, 1);
    EXPECT_EQ(data.FindSection("General")->Find("Extra")->Number, 5);
    EXPECT_EQ(data.FindSection("Foreign")->Find("X")->Text, "\x01");
    EXPECT_EQ(data.FindSection("General")->Find("Core service port")->Number, 4701);
}

TEST_F(ConsoleMenuTest, FailedSaveIsReportedAndKeepsTheEdits) {
    Make();
    // The store becomes unreadable after loading: the save must not overwrite it.
    WriteFile(setup->FileName(), "[General]\nbroken line\n");
    TScreenModel s = Run(kCtrlBack + "10.9.9.9" + kPgDn + kUp + kEnter);
    EXPECT_EQ(ReadFile(setup->FileName()), "[General]\nbroken line\n");
    EXPECT_EQ(setup->CoreAddress, "10.9.9.9");
    // Still in the menu, the message below the buttons, the focus on the button.
    std::string message = s.RowText(setup->Menu->MessageRow() - 1);
    EXPECT_NE(message.find("Settings not saved: " + setup->FileName() + ", line 2"), std::string::npos) << message;
    EXPECT_EQ(s.Cell(2, setup->Menu->MessageRow() - 1).Attr, 0xF4);
    EXPECT_EQ(s.Cell(2, 16).Attr, 0x4F);  // "Save and exit" focused: white on red
    EXPECT_EQ(ConsoleTakeTones(), 1);
}

TEST_F(ConsoleMenuTest, FailedSaveIntoAnUnwritableDirectory) {
    Make();
    std::string blocked = dir.File("blocked");
    WriteFile(blocked, "not a directory");
    setup->Menu->SetRegistryKey(blocked + "/sub", "Software\\Vorlak\\Test");
    TScreenModel s = Run(kPgDn + kUp + kEnter);
    EXPECT_NE(s.RowText(setup->Menu->MessageRow() - 1).find("Settings not saved"), std::string::npos);
}

TEST_F(ConsoleMenuTest, StoredValueOutOfRangeIsShownMarkedAndMustBeCorrected) {
    const std::string stored = "Version = int32 1\n[General]\nCore service port = int32 70000\n";
    WriteFile(dir.File("test.conf"), stored);
    Make();
    // Shown as stored, marked in red; the message below the buttons names it.
    TScreenModel s = Run("");
    EXPECT_EQ(Text(s, 31, 3, 17), "70000  <- invalid");
    EXPECT_EQ(s.Cell(38, 3).Attr, 0xF4);
    int row = setup->Menu->MessageRow() - 1;
    EXPECT_EQ(Text(s, 2, row, 40), "Stored values to correct (marked above):");
    std::string named = s.RowText(row + 1) + s.RowText(row + 2) + s.RowText(row + 3);
    EXPECT_NE(named.find("Core service port"), std::string::npos) << named;
    // "Save and exit" is refused while it holds the value; the store is unchanged.
    Make();
    s = Run(kPgDn + kUp + kEnter);
    EXPECT_EQ(ReadFile(setup->FileName()), stored);
    std::string message = MessageText(s);
    EXPECT_NE(message.find("Settings not saved: value \"Core service port\" in [General]: 70000 is outside"),
              std::string::npos)
        << message;
    EXPECT_EQ(ConsoleTakeTones(), 1);
    // Corrected, the mark and the list go, and it is saved.
    Make();
    s = Run(kDown + kCtrlBack + "4800" + kDown);
    EXPECT_EQ(Text(s, 31, 3, 17), "4800             ");
    EXPECT_EQ(MessageText(s), "");
    Make();
    Run(kDown + kCtrlBack + "4800" + kPgDn + kUp + kEnter);
    EXPECT_NE(ReadFile(setup->FileName()).find("Core service port = int32 4800\n"), std::string::npos);
}

TEST_F(ConsoleMenuTest, UnreadablePasswordIsShownEmptyAndMarked) {
    WriteFile(dir.File("test.conf"), "Version = int32 1\n[Database]\nPassword = bytes 56505231" +
                                         std::string(56, '0') + "\n");
    Make();
    TScreenModel s = Run("");
    EXPECT_EQ(Text(s, 31, 11, 28), "<- unreadable, type it again");
    // Typed again, it is stored protected and readable.
    Make();
    Run(kPgDn + kUp + kUp + kUp + kUp + "fresh" + kPgDn + kUp + kEnter);
    EXPECT_EQ(Load()->DBPassword, "fresh");
}

TEST_F(ConsoleMenuTest, LongMessagesAreWrapped) {
    const std::vector<std::string> lines = WrapText("one two three fourfivesixseven\neight", 10);
    EXPECT_EQ(lines, (std::vector<std::string>{"one two", "three", "fourfivesi", "xseven", "eight"}));
    EXPECT_EQ(WrapText("", 10), std::vector<std::string>{});
    EXPECT_EQ(WrapText("exactly10!", 10), std::vector<std::string>{"exactly10!"});
}

TEST_F(ConsoleMenuTest, FocusMovesWithTabPgUpPgDnUp) {
    Make();
    TScreenModel s = Run(kUp);  // Up on the first setting: nothing
    EXPECT_EQ(Text(s, 2, 2, 2), " >");
    Make();
    s = Run(kPgDn + kTab + kTab);  // Tab on the last button: nothing
    EXPECT_EQ(s.Cell(2, 17).Attr, 0x4F);
    EXPECT_FALSE(s.CursorVisible());
    Make();
    s = Run(kPgDn + kPgUp);
    EXPECT_EQ(Text(s, 2, 2, 2), " >");
    EXPECT_EQ(s.Cell(2, 17).Attr, 0xF4);
    Make();
    s = Run(kTab + kTab + kTab);  // over the category to the next setting
    EXPECT_EQ(Text(s, 2, 7, 2), " >");
    EXPECT_EQ(Text(s, 2, 4, 2), "  ");
    Make();
    s = Run(kDown + kDown + kDown + kUp);  // back over the category
    EXPECT_EQ(Text(s, 2, 4, 2), " >");
    Make();
    s = Run(kDown + kShiftTab);  // Shift+Tab is taken by the edit and changes nothing
    EXPECT_EQ(Text(s, 2, 3, 2), " >");
    EXPECT_EQ(setup->CorePort, 4701);
}

TEST_F(ConsoleMenuTest, RestoreDefaults) {
    Make();
    TScreenModel s = Run(kDown + kCtrlBack + "99" + kPgDn + kUp + kUp + kEnter);
    EXPECT_EQ(setup->CorePort, 4701);
    EXPECT_EQ(Text(s, 31, 3, 5), "4701 ");
    EXPECT_EQ(s.Cell(2, 15).Attr, 0x4F);  // still on "Restore defaults"
}

TEST_F(ConsoleMenuTest, OnOffAndListSettings) {
    Make(true);
    // "Other" comes after the buttons were created; they stay below it.
    TScreenModel s = Run("");
    EXPECT_EQ(setup->Menu->Rows, 16);
    EXPECT_EQ(Text(s, 2, 13, 5), "Other");
    EXPECT_EQ(Text(s, 2, 14, 12), "  Debug mode");
    EXPECT_EQ(Text(s, 31, 14, 4), "[ ] ");
    EXPECT_EQ(Text(s, 2, 15, 15), "  Clients mode ");  // no ":" after these captions
    EXPECT_EQ(Text(s, 31, 15, 7), "Static ");
    EXPECT_EQ(Text(s, 2, 18, 15), "Install service");

    const std::string toDebug = kDown + kDown + kDown + kDown + kDown + kDown + kDown + kDown;
    for (auto [keys, expected] : {std::pair{kEnter, true}, {std::string(" "), true}, {std::string("X"), true},
                                  {std::string("x"), true}, {kEnter + " " + "X" + "x", false}, {std::string("q"), false}}) {
        Make(true);
        s = Run(toDebug + keys);
        EXPECT_EQ(setup->DebugMode, expected) << keys;
        EXPECT_EQ(Text(s, 31, 14, 3), expected ? "[X]" : "[ ]") << keys;
        EXPECT_EQ(s.CursorColumn(), 32) << keys;  // on the mark
    }

    // The list: Enter opens it under the setting, the rows below move down.
    Make(true);
    s = Run(toDebug + kDown + kEnter);
    EXPECT_EQ(Text(s, 31, 16, 8), ">Static ");
    EXPECT_EQ(s.Cell(31, 16).Attr, 0x70);
    EXPECT_EQ(Text(s, 31, 17, 9), " Dynamic ");
    EXPECT_EQ(s.Cell(31, 17).Attr, 0xF0);
    EXPECT_EQ(Text(s, 2, 20, 15), "Install service");
    // Down twice (the second on the last entry does nothing), Tab ignored while open, Enter stores.
    Make(true);
    s = Run(toDebug + kDown + kEnter + kDown + kDown + kTab + kEnter);
    EXPECT_EQ(setup->ClientsMode, 1);
    EXPECT_EQ(Text(s, 31, 15, 8), "Dynamic ");
    EXPECT_EQ(Text(s, 2, 18, 15), "Install service");
    EXPECT_EQ(Text(s, 2, 16, 10), std::string(10, ' '));
    Make(true);
    Run(toDebug + kDown + kEnter + kDown + kUp + kUp + kEnter);
    EXPECT_EQ(setup->ClientsMode, 0);
}

// A stored index outside the list is shown as a number and kept, also when
// the list is opened and closed; choosing an entry replaces it.
TEST_F(ConsoleMenuTest, ListIndexOutsideTheEntries) {
    const std::string toMode = std::string() + kDown + kDown + kDown + kDown + kDown + kDown + kDown + kDown + kDown;
    struct TCase {
        int Stored;
        std::string Keys;
        int After;
    };
    const TCase cases[] = {{-1, "", -1},
                           {-1, kEnter + kEnter, -1},
                           {5, kEnter + kEnter, 5},
                           {-1, kEnter + kDown + kEnter, 1},
                           {5, kEnter + kUp + kEnter, 0},
                           {2, kEnter + kDown + kEnter, 2}};  // Down on the last entry moves nothing
    for (const TCase& c : cases) {
        WriteFile(dir.File("test.conf"), "Version = int32 1\n[Other]\nClients mode = int32 " +
                                             std::to_string(c.Stored) + "\n");
        Make(true);
        TScreenModel s = Run(toMode + c.Keys);
        EXPECT_EQ(setup->ClientsMode, c.After) << c.Stored << " " << c.Keys.size();
        if (c.Keys.empty()) {
            EXPECT_EQ(Text(s, 31, 15, 20), "-1 (not in the list)");
        }
    }
}

TEST_F(ConsoleMenuTest, InstallToggleFollowsTheSystem) {
    Make();
    TScreenModel s = Run(kPgDn + kUp + kUp + kUp + kEnter);
    std::string unit = units.File("VorTest.service");
    EXPECT_TRUE(std::filesystem::exists(unit));
    EXPECT_TRUE(setup->Installed);
    EXPECT_EQ(Text(s, 2, 14, 18), "Uninstall service ");
    EXPECT_EQ(s.Cell(2, 14).Attr, 0x4F);
    EXPECT_NE(s.RowText(setup->Menu->MessageRow() - 1).find("installed"), std::string::npos);

    // Started while installed: the button reads "Uninstall service"; Enter uninstalls.
    Make();
    s = Run(kPgDn + kUp + kUp + kUp);
    EXPECT_EQ(Text(s, 2, 14, 17), "Uninstall service");
    Make();
    s = Run(kPgDn + kUp + kUp + kUp + kEnter);
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_EQ(Text(s, 2, 14, 18), "Install service   ");
    EXPECT_EQ(s.Cell(17, 14).Attr, 0xFF);  // the old caption's tail erased white on white
}

TEST_F(ConsoleMenuTest, FailedInstallKeepsTheRealState) {
    setenv("VORLAK_UNIT_DIR", units.File("missing").c_str(), 1);
    Make();
    TScreenModel s = Run(kPgDn + kUp + kUp + kUp + kEnter);
    EXPECT_FALSE(setup->Installed);
    EXPECT_EQ(Text(s, 2, 14, 16), "Install service ");
    EXPECT_NE(s.RowText(setup->Menu->MessageRow() - 1).find("could not be installed"), std::string::npos);
    // The whole reason is shown, wrapped within the window.
    std::string rows = MessageText(s);
    EXPECT_NE(rows.find("/VorTest.service"), std::string::npos) << rows;
    EXPECT_NE(rows.find("No such file or directory"), std::string::npos) << rows;
    EXPECT_EQ(ConsoleTakeTones(), 1);
}

TEST_F(ConsoleMenuTest, NarrowTerminalGetsAMessage) {
    Make();
    ConsoleSetHeadless(40, 25, "");
    try {
        setup->Execute();
        FAIL();
    } catch (const EDisplayError& e) {
        EXPECT_STREQ(e.what(), "The terminal is too narrow for the settings menu: 40 columns; at least 45 are needed.");
    }
    // 45 columns work, with a 10-column value area.
    TScreenModel s = Run(kDown + kDown + kDown + kDown + kDown + kDown + kDown, 45, 25);
    EXPECT_EQ(Text(s, 31, 11, 10), "*********" + std::string(1, ' '));
    EXPECT_EQ(setup->Menu->ValueWidth, 10);
}

TEST_F(ConsoleMenuTest, LongValueOnANarrowTerminalTakesMoreRows) {
    Make();
    setup->DBName = std::string(30, 'n');  // 30 characters in a 15-column value area
    // Focus "Database name": its edit line takes 3 rows, the rows below move down.
    TScreenModel s = Run(kDown + kDown + kDown + kDown + kDown, 50, 25);
    EXPECT_EQ(Text(s, 31, 9, 15), std::string(15, 'n'));
    EXPECT_EQ(Text(s, 31, 10, 15), std::string(15, 'n'));
    EXPECT_EQ(Text(s, 2, 12, 11), "  Username:");
    // Leaving it gives the rows back.
    Make();
    setup->DBName = std::string(30, 'n');
    s = Run(kDown + kDown + kDown + kDown + kDown + kDown, 50, 25);
    EXPECT_EQ(Text(s, 2, 10, 11), " >Username:");
    EXPECT_EQ(Text(s, 31, 9, 15), std::string(15, 'n'));
}

TEST_F(ConsoleMenuTest, ShortTerminalScrollsToTheFocus) {
    Make();
    TScreenModel s = Run(kPgDn, 80, 12);
    EXPECT_EQ(s.BufferHeight(), 21);
    EXPECT_GT(s.ViewTop(), 0);
    int buttonRow = 17;
    EXPECT_GE(buttonRow, s.ViewTop());
    EXPECT_LT(buttonRow, s.ViewTop() + 12);
    s = Run(kPgDn + kPgUp, 80, 12);
    EXPECT_EQ(s.ViewTop(), 0);
}

}  // namespace
}  // namespace vorlak
