/*
 * Implements a keyboard-driven settings form drawn on the console. Categories, their typed
 * settings and a row of buttons are threaded on one doubly linked chain of items through Next and
 * Previous, and categories and settings also keep lists of their own. Each setting binds a program
 * variable by pointer, draws itself through the console primitives and handles keys while it has
 * the focus. TConsoleMenu moves the focus by calling EndEdit on the old item, then BeginEdit and
 * Draw on the new one. Load and Save map each category to a settings section and each setting to a
 * value, both named by caption, and load problems are kept per setting and listed below the
 * buttons.
 */
#include "Console/ConsoleMenu.h"

#include <algorithm>

#include "Console/Console.h"
#include "Platform/Protection.h"

namespace vorlak {

namespace {

// Colour indices passed to SetTextColor and SetTextBackground; the menu draws with these five
// only.
enum : uint8_t {
    kBlack = 0,
    kGreen = 2,
    kRed = 4,
    kLightGrey = 7,
    kWhite = 15,
};

// Scan codes that arrive as the second byte after a zero from ReadKeyCode (see Execute); HandleKey
// compares against them when extended is true.
enum : uint8_t { kKeyHome = 71, kKeyUp = 72, kKeyPgUp = 73, kKeyLeft = 75, kKeyRight = 77, kKeyEnd = 79,
                 kKeyDown = 80, kKeyPgDn = 81, kKeyDel = 83 };

// The four keys that move the focus between items; a setting returns false for them so that
// Execute can move the focus instead.
bool IsMoveKey(uint8_t key) { return key == kKeyUp || key == kKeyPgUp || key == kKeyDown || key == kKeyPgDn; }

// The menu's normal colours, restored after every highlighted or red write so that later writes do
// not inherit those colours.
void BlackOnWhite() {
    SetTextColor(kBlack);
    SetTextBackground(kWhite);
}

// Inserts item into the chain after previous (at the head when previous is nil).
void Link(TCMenuBaseItem* item, TCMenuBaseItem* previous, TCMenuBaseItem* head) {
    item->Previous = previous;
    // With no previous item the new one becomes the head and points to the old head; for example,
    // a first category added after buttons gets the first button as its Next.
    item->Next = previous ? previous->Next : head;
    // Keeps the successor's Previous pointing at the new item so that FocusPrevious can walk back
    // through it.
    if (item->Next) item->Next->Previous = item;
    if (previous) previous->Next = item;
}

}  // namespace

// ---- base item --------------------------------------------------------------

TCMenuBaseItem::TCMenuBaseItem(TConsoleMenu* menu, TCMenuBaseItem* previous) : Menu(menu) {
    (void)previous;
}

// Both colours stay set after the write, so callers such as Draw restore them with BlackOnWhite.
void TCMenuBaseItem::WriteAt(const std::string& text, int x, int y, uint8_t color, uint8_t background) {
    SetTextColor(color);
    SetTextBackground(background);
    MoveCursor(x, y);
    WriteText(text);
}

// Buttons sit below all category and setting rows: Rows counts two per category and one per
// setting. With one category of three settings Rows is 5, so button 0 lands on row 8. Any other
// item's row is found by walking the chain from the first item and summing the same heights.
int TCMenuBaseItem::Row() const {
    if (auto* button = dynamic_cast<const TCMenuButton*>(this)) return Menu->Rows + button->Index + 3;
    int row = 1;
    // The walk is linear in the item's position, so each Draw and Focus pays for a walk over the
    // items before it.
    for (const TCMenuBaseItem* p = Menu->FirstItem(); p && p != this; p = p->Next) {
        if (dynamic_cast<const TCMenuCategory*>(p)) row += 2;
        else if (dynamic_cast<const TCMenuSetting*>(p)) row += 1;
    }
    return row;
}

// Inserts after previous, or at the head of the whole chain when previous is null.
void TCMenuBaseItem::LinkAfter(TCMenuBaseItem* previous) { Link(this, previous, Menu->FirstItem()); }

// ---- category ---------------------------------------------------------------

TCMenuCategory::TCMenuCategory(TConsoleMenu* menu, TCMenuBaseItem* previous) : TCMenuBaseItem(menu, previous) {}

// A category owns its settings and frees them through its own setting list; the menu frees the
// categories.
TCMenuCategory::~TCMenuCategory() {
    for (TCMenuSetting* s = FirstSetting; s;) {
        TCMenuSetting* next = s->NextSetting;
        delete s;
        s = next;
    }
}

// The caption goes on Row()+1, so the category's first row stays blank as a separator.
void TCMenuCategory::Draw() {
    WriteAt(Caption, 1, Row() + 1, kGreen, kWhite);
    BlackOnWhite();
    for (TCMenuSetting* s = FirstSetting; s; s = s->NextSetting) s->Draw();
}

TCMenuSetting* TCMenuCategory::Append(TCMenuSetting* setting) {
    // The setting goes right after the category's current last setting, or right after the
    // category itself. This keeps a category's settings contiguous in the chain, with later
    // categories and the buttons following them.
    setting->LinkAfter(LastSetting ? static_cast<TCMenuBaseItem*>(LastSetting) : this);
    setting->PrevSetting = LastSetting;
    if (LastSetting) LastSetting->NextSetting = setting;
    else FirstSetting = setting;
    LastSetting = setting;
    // Each setting adds one row. Row() for buttons, MessageRow and the screen-buffer height in
    // Execute all depend on this count.
    Menu->Rows += 1;
    return setting;
}

// The constructor sets the bound variable to defaultValue at once; the new setting is owned by
// this category from Append on.
TCMenuSetting* TCMenuCategory::AddString(std::string& variable, const std::string& caption,
                                         const std::string& defaultValue, int maxLength, bool password) {
    auto* s = new TCMenuSettingStr(Menu, this, variable, defaultValue, maxLength, password);
    s->Caption = caption;
    return Append(s);
}

// Min and Max bound typed text through Validate. A stored value outside them is still loaded, but
// it is marked Invalid by LoadFromRegistry.
TCMenuSetting* TCMenuCategory::AddInteger(int32_t& variable, const std::string& caption, int32_t defaultValue,
                                          int32_t minimum, int32_t maximum) {
    auto* s = new TCMenuSettingInt(Menu, this, variable, defaultValue, minimum, maximum);
    s->Caption = caption;
    return Append(s);
}

TCMenuSetting* TCMenuCategory::AddBoolean(bool& variable, const std::string& caption, bool defaultValue) {
    auto* s = new TCMenuSettingBln(Menu, this, variable, defaultValue);
    s->Caption = caption;
    return Append(s);
}

// The entries are copied into the setting; the bound variable holds an index into them.
TCMenuSetting* TCMenuCategory::AddList(int32_t& variable, const std::string& caption, int32_t defaultValue,
                                       const std::vector<std::string>& entries) {
    auto* s = new TCMenuSettingLst(Menu, this, variable, defaultValue, entries);
    s->Caption = caption;
    return Append(s);
}

// ---- setting ----------------------------------------------------------------

TCMenuSetting::TCMenuSetting(TConsoleMenu* menu, TCMenuCategory* category)
    : TCMenuBaseItem(menu, nullptr), Category(category) {}

// Masks by length only, so the number of characters in a password stays visible.
std::string TCMenuSetting::Shown(const std::string& text) const {
    return IsPassword() ? std::string(text.size(), '*') : text;
}

// Never returns. The ESettingsError names the stored value and its category, and LoadFrom prefixes
// the file name.
void TCMenuSetting::LoadError(const TSettingsValue& value, const std::string& why) const {
    throw ESettingsError("value \"" + value.Name + "\" in [" + Category->Caption + "]: " + why);
}

std::string TCMenuSetting::ValueName() const {
    return "value \"" + Caption + "\" in [" + Category->Caption + "]";
}

// Each non-Ok state has its own mark text; a state outside the switch falls through to the empty
// return.
std::string TCMenuSetting::ProblemMark() const {
    switch (LoadState) {
    case TLoadState::Ok: return {};
    case TLoadState::Invalid: return "  <- invalid";
    case TLoadState::Unreadable: return "<- unreadable, type it again";
    }
    return {};
}

void TCMenuSetting::Draw() {
    // While focused, the setting draws into the edit window that BeginEdit set up, so coordinates
    // here are relative to that window.
    if (Menu->Focused == this) {
        // The edit line: the edit window, black on grey.
        SetTextColor(kBlack);
        SetTextBackground(kLightGrey);
        ClearWindow();
        WriteOut(Shown(EditText));
        BlackOnWhite();
        // Cursor is a character index split into column and row by the value width; with
        // ValueWidth 45, index 50 goes to column 6, row 2.
        MoveCursor(Cursor % Menu->ValueWidth + 1, Cursor / Menu->ValueWidth + 1);
        return;
    }
    int row = Row();
    BlackOnWhite();
    MoveCursor(1, row);
    // Booleans and lists clear ShowColon, so their caption is drawn without the colon.
    WriteOut("  " + Caption + (ShowColon ? ":" : ""));
    MoveCursor(Menu->LabelWidth, row);
    // The value is cut to the value area's width; only the edit window shows a longer value in
    // full.
    std::string value = Shown(GetText()).substr(0, size_t(Menu->ValueWidth));
    WriteOut(value);
    // The mark is drawn only when there is room after the value, and it is cut to the room that is
    // left. For example, width 45 with a 40-character value leaves 5 columns for the mark.
    if (LoadState != TLoadState::Ok && int(value.size()) < Menu->ValueWidth) {
        // The stored value cannot be used as it is: say so beside it.
        SetTextColor(kRed);
        WriteOut(ProblemMark().substr(0, size_t(Menu->ValueWidth) - value.size()));
        BlackOnWhite();
        // value now measures everything written, so the line end is cleared only when the writes
        // left room.
        value += ProblemMark();
    }
    if (int(value.size()) < Menu->ValueWidth) ClearToLineEnd();
}

// Makes room for a value longer than one row. A 100-character text with ValueWidth 45 gives
// editRows_ 2, so two lines are inserted below the setting and the window spans three rows.
void TCMenuSetting::BeginEdit() {
    int row = Row();
    editRows_ = int(GetText().size()) / Menu->ValueWidth;
    if (editRows_ > 0) {
        MoveCursor(1, row + 1);
        for (int i = 0; i < editRows_; ++i) InsertLine();
    }
    // The menu window begins at column 3, so the value column LabelWidth inside it is absolute
    // column LabelWidth+2; the edit window starts exactly over the drawn value.
    SetWindow(Menu->LabelWidth + 2, row, ScreenBufferWidth() - 4, row + editRows_);
    // EditText starts as the current value; the bound variable changes only when EndEdit accepts
    // the edit.
    EditText = GetText();
    SetCursor(int(EditText.size()));
    ShowCursor(true);
}

// Returning false makes Focus stop, so an invalid edit keeps the focus. An unchanged text skips
// validation, which is what lets booleans and lists give up the focus even though their Validate
// always fails.
bool TCMenuSetting::EndEdit() {
    bool corrected = false;
    if (EditText != GetText()) {
        if (!Validate(EditText)) {
            Tone(6000, 200);
            return false;
        }
        // marked remembers whether a problem was shown before SetText clears LoadState, so the
        // problem list is refreshed only when this edit corrected one.
        const bool marked = LoadState != TLoadState::Ok;
        SetText(EditText);
        corrected = marked && LoadState == TLoadState::Ok;
    }
    // Switches back to the full menu window before the inserted rows are removed, so DeleteLine
    // acts on the whole menu and the items below move up.
    Menu->SetMenuWindow();
    if (editRows_ > 0) {
        MoveCursor(1, Row() + 1);
        for (int i = 0; i < editRows_; ++i) DeleteLine();
        editRows_ = 0;
        // The items below were shifted by the deleted lines, so they are redrawn at their computed
        // rows.
        Menu->DrawFrom(Next);
    }
    if (corrected && Menu->ProblemsShown()) Menu->ShowProblems();
    return true;
}

// Returns false to hand a key to the menu: the move keys (after a redraw) and Tab. Returns true
// when the key was used or dropped here.
bool TCMenuSetting::HandleKey(uint8_t key, bool extended) {
    if (extended) {
        if (IsMoveKey(key)) {
            Draw();
            return false;
        }
        // Cursor is kept within 0..EditText.size(); Del removes the character under the cursor.
        switch (key) {
        case kKeyHome: SetCursor(0); break;
        case kKeyLeft: if (Cursor > 0) SetCursor(Cursor - 1); break;
        case kKeyRight: if (Cursor < int(EditText.size())) SetCursor(Cursor + 1); break;
        case kKeyEnd: SetCursor(int(EditText.size())); break;
        case kKeyDel:
            if (Cursor < int(EditText.size())) EditText.erase(size_t(Cursor), 1);
            break;
        }
        Draw();
        return true;
    }
    switch (key) {
    // Tab is left to Execute, which moves to the next item.
    case 9:
        return false;
    case 3:  // Ctrl+C; a password is never copied
        if (!EditText.empty() && !IsPassword()) ClipboardSetText(EditText);
        break;
    case 8:  // Backspace
        if (Cursor > 0) {
            // Removes the character before the cursor; text "abc" with Cursor 2 becomes "ac" with
            // Cursor 1.
            EditText.erase(size_t(Cursor - 1), 1);
            SetCursor(Cursor - 1);
        }
        break;
    case 22: {  // Ctrl+V: the clipboard's text replaces the edit text
        std::string pasted = ClipboardGetText();
        std::string kept;
        EditText.clear();  // each character is judged on its own, not against the old text
        for (char c : pasted)
            if (IsValidChar(uint8_t(c))) kept += c;
        EditText = kept;
        // EditText stays empty while the characters are filtered, so the length test in
        // IsValidChar never cuts the paste; a string setting's MaxLength is therefore applied
        // here.
        if (auto* str = dynamic_cast<TCMenuSettingStr*>(this))
            if (int(EditText.size()) > str->MaxLength) EditText.resize(size_t(str->MaxLength));
        SetCursor(int(EditText.size()));
        break;
    }
    case 127:  // Ctrl+Backspace
        EditText.clear();
        SetCursor(0);
        break;
    default:
        // A rejected character is dropped silently, with no redraw.
        if (!IsValidChar(key)) return true;
        // Inserted at the cursor rather than appended.
        EditText.insert(size_t(Cursor), 1, char(key));
        SetCursor(Cursor + 1);
    }
    Draw();
    return true;
}

// ---- string -----------------------------------------------------------------

TCMenuSettingStr::TCMenuSettingStr(TConsoleMenu* menu, TCMenuCategory* category, std::string& variable,
                                   std::string defaultValue, int maxLength, bool password)
    : TCMenuSetting(menu, category), Value(&variable), Default(std::move(defaultValue)), MaxLength(maxLength),
      Password(password) {
    *Value = Default;
}

// Cuts the text to MaxLength, where a negative MaxLength counts as 0. Clears any load problem and
// the kept protected form, so the next save writes the new value.
void TCMenuSettingStr::SetText(const std::string& text) {
    *Value = text.substr(0, size_t(std::max(MaxLength, 0)));
    LoadState = TLoadState::Ok;
    LoadProblem.clear();
    unreadable_.clear();
}

void TCMenuSettingStr::RestoreDefault() {
    *Value = Default;
    LoadState = TLoadState::Ok;
    LoadProblem.clear();
    unreadable_.clear();
}

// The length test uses EditText, so typing stops once MaxLength characters are in the edit. Bytes
// 32..126 and 128..254 pass; control bytes, 127 and 255 do not.
bool TCMenuSettingStr::IsValidChar(uint8_t c) const {
    return int(EditText.size()) < MaxLength && ((c >= 32 && c <= 126) || (c >= 128 && c <= 254));
}

// Three cases. An unreadable password is written back as the bytes it was read from; any other
// password is protected with RootKey; a plain setting is written as text.
void TCMenuSettingStr::SaveToRegistry(TSettingsSection& section) const {
    if (Password && LoadState == TLoadState::Unreadable)
        section.Set(TSettingsValue::MakeBytes(Caption, unreadable_));  // kept until a new one is typed
    else if (Password)
        section.Set(TSettingsValue::MakeBytes(Caption, ProtectData(*Value, Menu->RootKey)));
    else
        section.Set(TSettingsValue::MakeString(Caption, *Value));
}

// A string value is accepted for any string setting, and a bytes value only for a password, which
// is unprotected with RootKey. Any other type raises ESettingsError through LoadError.
void TCMenuSettingStr::LoadFromRegistry(const TSettingsValue& value) {
    if (value.Type == TSettingsType::String) {
        *Value = value.Text;  // a password stored in the clear is read; the next save protects it
        LoadState = TLoadState::Ok;
        return;
    }
    if (Password && value.Type == TSettingsType::Bytes) {
        try {
            *Value = UnprotectData(value.Text, Menu->RootKey);
            LoadState = TLoadState::Ok;
            LoadProblem.clear();
            unreadable_.clear();
        } catch (const EProtectionError& e) {
            // A lost or replaced machine key: the password has to be typed again.
            *Value = std::string();
            LoadState = TLoadState::Unreadable;
            LoadProblem = e.what();
            // Keeping the raw bytes lets SaveToRegistry write them back unchanged.
            unreadable_ = value.Text;
        }
        return;
    }
    LoadError(value, Password ? "a protected or string value is expected" : "a string value is expected");
}

// ---- integer ----------------------------------------------------------------

TCMenuSettingInt::TCMenuSettingInt(TConsoleMenu* menu, TCMenuCategory* category, int32_t& variable,
                                   int32_t defaultValue, int32_t minimum, int32_t maximum)
    : TCMenuSetting(menu, category), Value(&variable), Default(defaultValue), Min(minimum), Max(maximum) {
    *Value = Default;
}

// Accepts plain digits only, at most 10, so no sign and no negative number can be typed. The int64
// accumulator holds any 10-digit number, such as "9999999999", without overflow before the range
// test.
bool TCMenuSettingInt::Validate(const std::string& text) const {
    if (text.empty() || text.size() > 10) return false;
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    return n >= Min && n <= Max;
}

// Text that Validate rejects is ignored, leaving the variable and LoadState unchanged; past this
// check std::stoll gets only digits.
void TCMenuSettingInt::SetText(const std::string& text) {
    if (!Validate(text)) return;
    *Value = int32_t(std::stoll(text));
    LoadState = TLoadState::Ok;
    LoadProblem.clear();
}

void TCMenuSettingInt::RestoreDefault() {
    *Value = Default;
    LoadState = TLoadState::Ok;
    LoadProblem.clear();
}

void TCMenuSettingInt::SaveToRegistry(TSettingsSection& section) const {
    section.Set(TSettingsValue::MakeInt32(Caption, *Value));
}

// A wrong type stops the load with ESettingsError. An int32 outside Min..Max is stored anyway and
// marked Invalid; 70000 with range 1..65535 gives "70000 is outside 1..65535", and Save refuses
// until it is corrected.
void TCMenuSettingInt::LoadFromRegistry(const TSettingsValue& value) {
    if (value.Type != TSettingsType::Int32) LoadError(value, "an int32 value is expected");
    *Value = value.Number;
    if (value.Number < Min || value.Number > Max) {
        // Shown as stored and marked, so that it can be corrected in the menu.
        LoadState = TLoadState::Invalid;
        LoadProblem =
            std::to_string(value.Number) + " is outside " + std::to_string(Min) + ".." + std::to_string(Max);
    } else {
        LoadState = TLoadState::Ok;
        LoadProblem.clear();
    }
}

// ---- on/off -----------------------------------------------------------------

TCMenuSettingBln::TCMenuSettingBln(TConsoleMenu* menu, TCMenuCategory* category, bool& variable, bool defaultValue)
    : TCMenuSetting(menu, category), Value(&variable), Default(defaultValue) {
    // The box already shows the state, so no colon follows the caption.
    ShowColon = false;
    *Value = Default;
}

// Enter, Space or X toggles the variable at once. EditText follows the new value, so EndEdit sees
// no change and lets the focus go. Other keys return false, so the move keys and Tab reach the
// menu.
bool TCMenuSettingBln::HandleKey(uint8_t key, bool extended) {
    bool consumed = false;
    if (!extended && (key == 13 || key == ' ' || key == 'X' || key == 'x')) {
        *Value = !*Value;
        EditText = GetText();
        consumed = true;
    }
    Draw();
    return consumed;
}

// Stored as int32 1 or 0; loading treats any nonzero value as on.
void TCMenuSettingBln::SaveToRegistry(TSettingsSection& section) const {
    section.Set(TSettingsValue::MakeInt32(Caption, *Value ? 1 : 0));
}

void TCMenuSettingBln::LoadFromRegistry(const TSettingsValue& value) {
    if (value.Type != TSettingsType::Int32) LoadError(value, "an int32 value is expected");
    *Value = value.Number != 0;
}

// ---- list -------------------------------------------------------------------

TCMenuSettingLst::TCMenuSettingLst(TConsoleMenu* menu, TCMenuCategory* category, int32_t& variable,
                                   int32_t defaultValue, std::vector<std::string> entries)
    : TCMenuSetting(menu, category), Value(&variable), Default(defaultValue), Items(std::move(entries)) {
    ShowColon = false;
    *Value = Default;
}

// An index outside the entries, such as 5 with three entries, reads "5 (not in the list)"; Draw
// shows the same text.
std::string TCMenuSettingLst::GetText() const {
    // A stored index outside the entries is kept as it is (for the clients
    // mode any value but 0 means the second entry); it is shown as a number.
    if (*Value < 0 || size_t(*Value) >= Items.size()) return std::to_string(*Value) + " (not in the list)";
    return Items[size_t(*Value)];
}

void TCMenuSettingLst::SaveToRegistry(TSettingsSection& section) const {
    section.Set(TSettingsValue::MakeInt32(Caption, *Value));
}

// A wrong type stops the load; LoadState is not touched here.
void TCMenuSettingLst::LoadFromRegistry(const TSettingsValue& value) {
    if (value.Type != TSettingsType::Int32) LoadError(value, "an int32 value is expected");
    *Value = value.Number;  // no range test: the owner decides what an index outside the entries means
}

// Every edit starts with the list closed. The text cursor is hidden because the value is changed
// with Enter and the arrow keys, not typed.
void TCMenuSettingLst::BeginEdit() {
    DroppedDown = false;
    TCMenuSetting::BeginEdit();
    ShowCursor(false);
}

// While dropped down, the edit window spans the setting row and the entries below it. Row 1 shows
// EditText, which is the value as it was when the list opened.
void TCMenuSettingLst::Draw() {
    if (Menu->Focused == this && DroppedDown) {
        BlackOnWhite();
        MoveCursor(1, 1);
        WriteOut(EditText);
        ClearToLineEnd();
        return;
    }
    TCMenuSetting::Draw();
}

// Entry i goes on window row i+2, below the value row. The highlighted entry gets '>' on grey and
// the others a space, so the texts line up.
void TCMenuSettingLst::DrawEntry(int index) {
    MoveCursor(1, index + 2);
    if (index == Highlight) {
        SetTextColor(kBlack);
        SetTextBackground(kLightGrey);
        WriteOut(">" + Items[size_t(index)]);
    } else {
        WriteOut(" " + Items[size_t(index)]);
    }
    ClearToLineEnd();
    BlackOnWhite();
}

bool TCMenuSettingLst::HandleKey(uint8_t key, bool extended) {
    bool consumed = false;
    const int count = int(Items.size());
    if (extended) {
        // Arrows move the highlight only while the list is open, and are consumed there. While it
        // is closed, extended keys return false so that Execute moves the focus.
        if (DroppedDown) {
            consumed = true;
            int old = Highlight;
            if (key == kKeyUp && Highlight > 0) --Highlight;
            else if (key == kKeyDown && Highlight < count - 1) ++Highlight;
            if (old != Highlight) {
                // Records an explicit pick, which decides on closing whether a value outside the
                // list is replaced.
                highlightMoved_ = true;
                DrawEntry(old);
                DrawEntry(Highlight);
            }
        }
    } else if (key == 13) {
        consumed = true;
        // Enter toggles the list. Opening inserts one line per entry below the setting and widens
        // the edit window over them; closing deletes those lines and takes the highlight as the
        // value.
        int row = Row();
        DroppedDown = !DroppedDown;
        if (DroppedDown) {
            Menu->SetMenuWindow();
            MoveCursor(1, row + 1);
            for (int i = 0; i < count; ++i) InsertLine();
            SetWindow(Menu->LabelWidth + 2, row, ScreenBufferWidth() - 4, row + count);
            // Starts on the current value clamped into the list; a stored 5 with three entries
            // highlights entry 2, and with no entries the highlight is 0.
            Highlight = std::clamp(*Value, 0, std::max(count - 1, 0));
            highlightMoved_ = false;
            BlackOnWhite();
            // Entry 0 is drawn last, so the cursor is left on the first entry's row.
            for (int i = count - 1; i >= 0; --i) DrawEntry(i);
        } else {
            Menu->SetMenuWindow();
            MoveCursor(1, row + 1);
            for (int i = 0; i < count; ++i) DeleteLine();
            // A stored index outside the entries stays unless another entry was chosen.
            const bool inList = *Value >= 0 && *Value < count;
            // A value inside the list always takes the highlight, even if it did not move. A value
            // outside it is replaced only after Up or Down, so a stored 5 opened and closed with
            // Enter alone stays 5.
            if (count > 0 && (inList || highlightMoved_)) *Value = Highlight;
            EditText = GetText();
            Menu->DrawFrom(Next);
            // The edit window shrinks back to the single setting row.
            SetWindow(Menu->LabelWidth + 2, row, ScreenBufferWidth() - 4, row);
        }
    } else if (key == 9 && DroppedDown) {
        // Tab while the list is open is ignored: the focus cannot leave with the entries still shown.
        consumed = true;
    }
    Draw();
    return consumed;
}

// ---- button -----------------------------------------------------------------

TCMenuButton::TCMenuButton(TConsoleMenu* menu, TCMenuBaseItem* previous, int index, TCMenuButtonFunc onClick)
    : TCMenuBaseItem(menu, previous), Index(index), OnClick(std::move(onClick)) {}

// The first caption is only stored. A later, different caption first blanks the old text white on
// white, so a shorter new caption leaves nothing of the old one.
void TCMenuButton::SetCaption(const std::string& text) {
    if (Caption.empty()) {
        Caption = text;
        return;
    }
    if (text == Caption) return;
    WriteAt(std::string(Caption.size(), ' '), 1, Row(), kWhite, kWhite);  // erase the old caption
    Caption = text;
    Draw();
}

void TCMenuButton::Draw() {
    bool focused = Menu->Focused == this;
    // Focus is shown by swapping colours: white on red when focused, red on white otherwise.
    WriteAt(Caption, 1, Row(), focused ? kWhite : kRed, focused ? kRed : kWhite);
    BlackOnWhite();
}

void TCMenuButton::BeginEdit() { ShowCursor(false); }

// Only Enter clicks; other keys return false so the menu moves the focus. The click's result sets
// Closed, which Execute checks after each key; a button with no function never closes the menu.
bool TCMenuButton::HandleKey(uint8_t key, bool extended) {
    if (extended || key != 13) return false;
    Menu->Closed = OnClick ? OnClick(*Menu) : false;
    return true;
}

// ---- menu -------------------------------------------------------------------

TConsoleMenu::TConsoleMenu() = default;

// Buttons are freed by following Next from the first button. Categories and settings are always
// linked before the buttons, so every item after it is a button.
TConsoleMenu::~TConsoleMenu() {
    for (TCMenuCategory* c = FirstCategory; c;) {
        TCMenuCategory* next = c->NextCategory;
        delete c;
        c = next;
    }
    for (TCMenuButton* b = FirstButton; b;) {
        TCMenuButton* next = static_cast<TCMenuButton*>(b->Next);
        delete b;
        b = next;
    }
}

TCMenuBaseItem* TConsoleMenu::FirstItem() const {
    if (FirstCategory) return FirstCategory;
    return FirstButton;
}

TCMenuBaseItem* TConsoleMenu::LastItem() const {
    if (LastButton) return LastButton;
    if (!LastCategory) return nullptr;
    return LastCategory->LastSetting ? static_cast<TCMenuBaseItem*>(LastCategory->LastSetting) : LastCategory;
}

// Also sets the terminal title now; Execute sets it again after ConsoleInit.
void TConsoleMenu::SetTitle(const std::string& title) {
    Title = title;
    SetConsoleTitle(title);
}

// The new category is linked after the last setting of the previous category, or after that
// category itself when it is empty, so it always comes before any button. It adds two rows, one
// for the caption and one blank, and resets Focused.
TCMenuCategory* TConsoleMenu::AddCategory(const std::string& caption) {
    TCMenuBaseItem* previous = nullptr;
    if (LastCategory)
        previous = LastCategory->LastSetting ? static_cast<TCMenuBaseItem*>(LastCategory->LastSetting) : LastCategory;
    auto* c = new TCMenuCategory(this, previous);
    c->Caption = caption;
    c->LinkAfter(previous);
    c->PrevCategory = LastCategory;
    if (LastCategory) LastCategory->NextCategory = c;
    else FirstCategory = c;
    LastCategory = c;
    Focused = nullptr;
    Rows += 2;
    return c;
}

// Index counts buttons from 0 and gives the button its row. The button is linked after the last
// button, or after the last category item when it is the first button.
TCMenuButton* TConsoleMenu::AddButton(const std::string& caption, TCMenuButtonFunc onClick) {
    TCMenuBaseItem* previous = LastButton;
    if (!previous && LastCategory)
        previous = LastCategory->LastSetting ? static_cast<TCMenuBaseItem*>(LastCategory->LastSetting) : LastCategory;
    auto* b = new TCMenuButton(this, previous, LastButton ? LastButton->Index + 1 : 0, std::move(onClick));
    b->Caption = caption;
    b->LinkAfter(previous);
    if (!FirstButton) FirstButton = b;
    LastButton = b;
    ++ButtonCount;
    return b;
}

TCMenuButton* TConsoleMenu::AddExitButton(const std::string& caption) {
    return AddButton(caption, [](TConsoleMenu&) { return true; });
}

// A failed save shows its reason under the buttons and keeps the menu open; a successful save
// closes it.
TCMenuButton* TConsoleMenu::AddSaveButton(const std::string& caption) {
    return AddButton(caption, [](TConsoleMenu& menu) {
        try {
            menu.Save();
            return true;
        } catch (const std::exception& e) {
            // The edits stay in the menu; the user sees why nothing was saved.
            menu.ShowMessage(std::string("Settings not saved: ") + e.what());
            Tone(6000, 200);
            return false;
        }
    });
}

// Defaults are restored and redrawn, and the menu stays open.
TCMenuButton* TConsoleMenu::AddRestoreButton(const std::string& caption) {
    return AddButton(caption, [](TConsoleMenu& menu) {
        menu.RestoreDefaults();
        return false;
    });
}

// Load and Save do nothing until this has been called.
void TConsoleMenu::SetRegistryKey(const std::string& root, const std::string& key) {
    RootKey = root;
    RegistryKey = key;
    RegistryEnabled = true;
}

// When Read returns no data, the bound variables keep their defaults.
void TConsoleMenu::Load() {
    if (!RegistryEnabled) return;
    TSettingsStore store(RegistryKey, RootKey);
    std::optional<TSettingsData> data = store.Read();
    if (!data) return;
    LoadFrom(*data, store.FileName());
}

// Sections and values are looked up by caption, and settings with no stored value keep what they
// hold. The first value of a wrong type stops the load, and the settings read before it keep their
// loaded values.
void TConsoleMenu::LoadFrom(const TSettingsData& data, const std::string& fileName) {
    LoadedFrom = fileName;
    try {
        for (TCMenuCategory* c = FirstCategory; c; c = c->NextCategory) {
            const TSettingsSection* section = data.FindSection(c->Caption);
            if (!section) continue;
            for (TCMenuSetting* s = c->FirstSetting; s; s = s->NextSetting)
                if (const TSettingsValue* v = section->Find(s->Caption)) s->LoadFromRegistry(*v);
        }
    } catch (const ESettingsError& e) {
        throw ESettingsError(fileName + ": " + e.what());
    }
}

std::vector<std::string> TConsoleMenu::Problems() const {
    std::vector<std::string> out;
    for (TCMenuCategory* c = FirstCategory; c; c = c->NextCategory)
        for (TCMenuSetting* s = c->FirstSetting; s; s = s->NextSetting)
            if (s->LoadState != TLoadState::Ok) out.push_back(LoadedFrom + ": " + s->ValueName() + ": " + s->LoadProblem);
    return out;
}

// Every setting is checked first, so an Invalid value stops the save before the store is read or
// written.
void TConsoleMenu::Save() {
    if (!RegistryEnabled) return;
    for (TCMenuCategory* c = FirstCategory; c; c = c->NextCategory)
        for (TCMenuSetting* s = c->FirstSetting; s; s = s->NextSetting)
            if (s->LoadState == TLoadState::Invalid)
                throw ESettingsError(s->ValueName() + ": " + s->LoadProblem + "; correct it first");
    TSettingsStore store(RegistryKey, RootKey);
    // Sections are reused by caption, so these settings are overwritten while other sections and
    // values stay.
    TSettingsData data = store.Read().value_or(TSettingsData{});  // values we do not know are kept
    for (TCMenuCategory* c = FirstCategory; c; c = c->NextCategory) {
        TSettingsSection& section = data.AddSection(c->Caption);
        for (TCMenuSetting* s = c->FirstSetting; s; s = s->NextSetting) s->SaveToRegistry(section);
    }
    store.Write(data);
}

// Each setting is reset and redrawn; the problem list is refreshed if it is showing.
void TConsoleMenu::RestoreDefaults() {
    for (TCMenuCategory* c = FirstCategory; c; c = c->NextCategory)
        for (TCMenuSetting* s = c->FirstSetting; s; s = s->NextSetting) {
            s->RestoreDefault();
            s->Draw();
        }
    if (problemsShown_) ShowProblems();
}

// The menu window covers columns 3 through width-4 and rows 1 through height-1 of the buffer; item
// rows and columns are relative to it.
void TConsoleMenu::SetMenuWindow() {
    SetWindow(0, 0, 0, 0);
    SetWindow(3, 1, ScreenBufferWidth() - 4, ScreenBufferHeight() - 1);
}

void TConsoleMenu::DrawFrom(TCMenuBaseItem* item) {
    for (; item; item = item->Next) item->Draw();
}

// The old item must accept EndEdit, or the focus stays where it is. Focused is null while the old
// item redraws, so it draws in its unfocused form. The cursor then goes two rows past or before
// the item so the view scrolls around it, and back to its row, where a setting gets " >".
void TConsoleMenu::Focus(TCMenuBaseItem* item) {
    if (!item || item == Focused) return;
    if (Focused && !Focused->EndEdit()) return;
    TCMenuBaseItem* previous = Focused;
    Focused = nullptr;
    if (previous) previous->Draw();
    int row = item->Row();
    // Let the view scroll to show the item with some rows around it.
    if (row >= ConsoleViewHeight() - 3) MoveCursor(1, row + 2);
    else MoveCursor(1, row - 2);
    MoveCursor(1, row);
    if (dynamic_cast<TCMenuSetting*>(item)) {
        BlackOnWhite();
        WriteOut(" >");
    }
    Focused = item;
    item->BeginEdit();
    item->Draw();
}

// Categories are skipped, so the last setting of one category leads to the next category's first
// setting. An empty next category has a null FirstSetting, which stops the move.
void TConsoleMenu::FocusNext() {
    if (!Focused) return;
    TCMenuBaseItem* item = Focused->Next;
    if (auto* c = dynamic_cast<TCMenuCategory*>(item)) item = c->FirstSetting;
    if (item) Focus(item);
}

// Stepping back onto a category goes to the last setting of the category before it; at the first
// category nothing happens.
void TConsoleMenu::FocusPrevious() {
    if (!Focused) return;
    TCMenuBaseItem* item = Focused->Previous;
    if (auto* c = dynamic_cast<TCMenuCategory*>(item)) {
        if (!c->PrevCategory) return;
        item = c->PrevCategory->LastSetting;
    }
    if (item) Focus(item);
}

void TConsoleMenu::FocusFirst() {
    if (FirstCategory) Focus(FirstCategory->FirstSetting);
}

// PgDn lands on the last button.
void TConsoleMenu::FocusButtons() { Focus(LastButton); }

// An empty list clears the message only if it was the problem list, so another message, such as a
// save error, stays.
void TConsoleMenu::ShowProblems() {
    std::vector<std::string> problems = Problems();
    if (problems.empty()) {
        if (problemsShown_) ShowMessage("");  // all corrected: the list goes
        problemsShown_ = false;
        return;
    }
    std::string text = "Stored values to correct (marked above):";
    for (const std::string& p : problems) text += "\n" + p;
    ShowMessage(text);
    // Set after ShowMessage, because ShowMessage always clears the flag.
    problemsShown_ = true;
}

// The message starts at MessageRow, two rows below the last button. The rows of the previous
// message are cleared as well, so a 3-line list followed by a 1-line message clears 3 rows.
void TConsoleMenu::ShowMessage(const std::string& text) {
    const int row = MessageRow();
    const int room = std::max(ScreenBufferWidth() - 6, 1);  // the menu window's width
    std::vector<std::string> lines = WrapText(text, room);
    // The buffer grows to hold the message (it never shrinks).
    GrowScreenBuffer(ScreenBufferWidth(), row + int(lines.size()) + 1);
    SetMenuWindow();
    BlackOnWhite();
    for (int i = 0; i < std::max(messageLines_, int(lines.size())); ++i) {
        MoveCursor(1, row + i);
        ClearToLineEnd();
    }
    messageLines_ = int(lines.size());
    // Any message replaces the problem list; ShowProblems sets the flag again when the message is
    // that list.
    problemsShown_ = false;
    SetTextColor(kRed);
    for (size_t i = 0; i < lines.size(); ++i) {
        MoveCursor(1, row + int(i));
        WriteText(lines[i]);
    }
    BlackOnWhite();
    if (!lines.empty()) MoveCursor(1, row + int(lines.size()) - 1);  // the view scrolls to show it
}

// The minimum is LabelWidth + 5 + MinValueWidth, the same sum Execute checks; with the defaults
// that is 30 + 5 + 10 = 45 columns.
std::string TConsoleMenu::NarrowText(int columns) const {
    return "The terminal is too narrow for the settings menu: " + std::to_string(columns) + " columns; at least " +
           std::to_string(LabelWidth + 5 + MinValueWidth) + " are needed.";
}

void TConsoleMenu::Execute() {
    // TRestore's destructor runs on every exit, exceptions included. It drops the minimum-width
    // watch and, unless disarmed, calls ConsoleDone.
    struct TRestore {
        bool Armed = true;
        ~TRestore() {
            ConsoleSetMinimumWidth(0, nullptr);
            if (Armed) ConsoleDone();
        }
    } restore;

    ConsoleInit();
    // A title set before the terminal was taken over reaches it now.
    if (!Title.empty()) SetConsoleTitle(Title);
    Closed = false;
    ReadScreenInfo();
    SavedColor = GetTextColor();
    SavedBackground = GetTextBackground();
    Width = ConsoleViewWidth();
    Height = ConsoleViewHeight();
    // The value area is what remains after the labels and 5 columns of margins; an 80-column view
    // with LabelWidth 30 gives 45.
    ValueWidth = Width - LabelWidth - 5;
    if (ValueWidth < MinValueWidth || !FirstCategory || !FirstCategory->FirstSetting) {
        ConsoleDone();
        // ConsoleDone was just called before throwing, so the guard is disarmed to keep it from
        // being called a second time.
        restore.Armed = false;
        if (ValueWidth < MinValueWidth) throw EDisplayError(NarrowText(Width));
        throw EDisplayError("The settings menu has no settings.");
    }
    // Should the terminal shrink below this while the menu runs, it says so until it is wide enough again.
    ConsoleSetMinimumWidth(LabelWidth + 5 + MinValueWidth, [this](int columns) { return NarrowText(columns); });
    // One row more than the layout needs, for the message line below the buttons.
    GrowScreenBuffer(LabelWidth + ValueWidth + 5, Rows + ButtonCount + 5);
    PlaceConsoleView(Width, Height);
    ReadScreenInfo();

    SetTextBackground(kWhite);
    ClearWindow();
    SetMenuWindow();

    Focused = nullptr;
    // Focused is null while everything is drawn, so no item draws itself as the edit line.
    DrawFrom(FirstCategory);
    problemsShown_ = false;
    ShowProblems();
    MoveCursor(1, 1);
    // Holds a setting, because the check above requires the first category to have one.
    Focus(FirstCategory->FirstSetting);

    for (;;) {
        // A 0 byte marks an extended key whose scan code is the next byte. The focused item sees
        // it first, and the menu moves the focus only when the item returns false.
        uint8_t key = ReadKeyCode();
        if (key == 0) {
            uint8_t scan = ReadKeyCode();
            if (Focused && !Focused->HandleKey(scan, true)) {
                switch (scan) {
                case kKeyUp: FocusPrevious(); break;
                case kKeyPgUp: FocusFirst(); break;
                case kKeyDown: FocusNext(); break;
                case kKeyPgDn: FocusButtons(); break;
                default: break;
                }
            }
        } else if (key == 9) {
            // Tab goes to the item first; an open list consumes it, otherwise the focus moves on.
            if (Focused && !Focused->HandleKey(9, false)) FocusNext();
        } else if (key == 3 || key == 8 || key == 13 || key == 22 || (key >= 32 && key <= 254)) {
            // The result is ignored because these keys never move the focus; control bytes not
            // listed above are dropped.
            if (Focused) Focused->HandleKey(key, false);
        } else if (key == 27) {
            // Esc leaves the loop without saving.
            break;
        }
        // Set by a button's click function.
        if (Closed) break;
    }

    // Restores the colours read at the start and clears the screen; ConsoleDone then runs from the
    // guard's destructor.
    SetWindow(0, 0, 0, 0);
    SetTextColor(SavedColor);
    SetTextBackground(SavedBackground);
    ClearWindow();
}

}  // namespace vorlak
