// TConsoleMenu: a full-screen, keyboard-driven settings form on the console.
//
// A column of categories, each with its settings (string, integer, on/off and
// choice-list values bound to program variables), followed by a row of
// buttons. The user moves between items with the cursor keys, edits a value
// in place and leaves with a button or Esc. Values are stored in the settings
// store: one section per category (named by its caption), one value per
// setting (named by its caption); the two password settings are stored
// protected under the machine key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/SettingsStore.h"

namespace vorlak {

class TConsoleMenu;
class TCMenuCategory;

// A button's click function; True closes the menu.
using TCMenuButtonFunc = std::function<bool(TConsoleMenu& menu)>;

class TCMenuBaseItem {
public:
    TCMenuBaseItem(TConsoleMenu* menu, TCMenuBaseItem* previous);
    virtual ~TCMenuBaseItem() = default;

    std::string Caption;
    TConsoleMenu* Menu;
    TCMenuBaseItem* Next = nullptr;
    TCMenuBaseItem* Previous = nullptr;

    virtual void SetCaption(const std::string& text) { Caption = text; }
    virtual void WriteAt(const std::string& text, int x, int y, uint8_t color, uint8_t background);
    virtual void Draw() = 0;
    virtual void BeginEdit() {}
    virtual bool EndEdit() { return true; }
    virtual bool HandleKey(uint8_t key, bool extended) = 0;

    // Row of the item in the menu window (1-based).
    int Row() const;
    void LinkAfter(TCMenuBaseItem* previous);
};

class TCMenuSetting;

// What became of a stored value at load. A value of the wrong type stops the
// load (ESettingsError); these two do not, so that the menu can open and the
// administrator can correct them.
enum class TLoadState : uint8_t {
    Ok,
    Invalid,     // outside the setting's range: shown as stored, marked; saving is refused until corrected
    Unreadable,  // a protected password that this machine's key cannot read: shown empty, marked;
                 // saving keeps the stored form until a new password is entered
};

class TCMenuCategory : public TCMenuBaseItem {
public:
    TCMenuCategory(TConsoleMenu* menu, TCMenuBaseItem* previous);
    ~TCMenuCategory() override;

    TCMenuCategory* NextCategory = nullptr;
    TCMenuCategory* PrevCategory = nullptr;
    TCMenuSetting* FirstSetting = nullptr;
    TCMenuSetting* LastSetting = nullptr;

    void Draw() override;
    bool HandleKey(uint8_t, bool) override { return false; }

    // Each binds the variable and sets it to the default at once.
    TCMenuSetting* AddString(std::string& variable, const std::string& caption, const std::string& defaultValue,
                             int maxLength, bool password = false);
    TCMenuSetting* AddInteger(int32_t& variable, const std::string& caption, int32_t defaultValue, int32_t minimum,
                              int32_t maximum);
    TCMenuSetting* AddBoolean(bool& variable, const std::string& caption, bool defaultValue);
    TCMenuSetting* AddList(int32_t& variable, const std::string& caption, int32_t defaultValue,
                           const std::vector<std::string>& entries);

private:
    TCMenuSetting* Append(TCMenuSetting* setting);
};

class TCMenuSetting : public TCMenuBaseItem {
public:
    TCMenuSetting(TConsoleMenu* menu, TCMenuCategory* category);

    TCMenuSetting* NextSetting = nullptr;
    TCMenuSetting* PrevSetting = nullptr;
    TCMenuCategory* Category;
    std::string EditText;
    int Cursor = 0;
    bool ShowColon = true;

    void Draw() override;
    void BeginEdit() override;
    bool EndEdit() override;
    bool HandleKey(uint8_t key, bool extended) override;

    virtual void SetCursor(int position) { Cursor = position; }
    virtual std::string GetText() const = 0;
    virtual void SetText(const std::string& text) = 0;
    virtual bool IsValidChar(uint8_t c) const = 0;
    virtual void SaveToRegistry(TSettingsSection& section) const = 0;
    // Reads the stored value; raises ESettingsError naming the value when its
    // type does not fit the setting. A value outside the range, or a password
    // that cannot be read, sets LoadState instead.
    virtual void LoadFromRegistry(const TSettingsValue& value) = 0;
    virtual void RestoreDefault() = 0;
    virtual bool Validate(const std::string& text) const = 0;
    virtual bool IsPassword() const { return false; }

    // The state of the stored value and, unless Ok, why (e.g. "70000 is
    // outside 1..65535"). A confirmed edit or RestoreDefault makes it Ok.
    TLoadState LoadState = TLoadState::Ok;
    std::string LoadProblem;
    // The mark drawn after the value while LoadState is not Ok.
    std::string ProblemMark() const;
    // "value "<caption>" in [<category>]"
    std::string ValueName() const;

protected:
    // The text as drawn: a password shows one '*' per character.
    std::string Shown(const std::string& text) const;
    [[noreturn]] void LoadError(const TSettingsValue& value, const std::string& why) const;
    int editRows_ = 0;  // rows inserted below the setting by BeginEdit
};

class TCMenuSettingStr : public TCMenuSetting {
public:
    TCMenuSettingStr(TConsoleMenu* menu, TCMenuCategory* category, std::string& variable, std::string defaultValue,
                     int maxLength, bool password);
    std::string* Value;
    std::string Default;
    int MaxLength;
    bool Password;

    std::string GetText() const override { return *Value; }
    void SetText(const std::string& text) override;
    bool IsValidChar(uint8_t c) const override;
    void SaveToRegistry(TSettingsSection& section) const override;
    void LoadFromRegistry(const TSettingsValue& value) override;
    void RestoreDefault() override;
    bool Validate(const std::string& text) const override { return int(text.size()) <= MaxLength; }
    bool IsPassword() const override { return Password; }

private:
    std::string unreadable_;  // the stored protected form while LoadState is Unreadable
};

class TCMenuSettingInt : public TCMenuSetting {
public:
    TCMenuSettingInt(TConsoleMenu* menu, TCMenuCategory* category, int32_t& variable, int32_t defaultValue,
                     int32_t minimum, int32_t maximum);
    int32_t* Value;
    int32_t Default;
    int32_t Min, Max;

    std::string GetText() const override { return std::to_string(*Value); }
    void SetText(const std::string& text) override;
    bool IsValidChar(uint8_t c) const override { return c >= '0' && c <= '9'; }
    void SaveToRegistry(TSettingsSection& section) const override;
    void LoadFromRegistry(const TSettingsValue& value) override;
    void RestoreDefault() override;
    bool Validate(const std::string& text) const override;
};

class TCMenuSettingBln : public TCMenuSetting {
public:
    TCMenuSettingBln(TConsoleMenu* menu, TCMenuCategory* category, bool& variable, bool defaultValue);
    bool* Value;
    bool Default;

    void SetCursor(int) override { Cursor = 1; }
    bool HandleKey(uint8_t key, bool extended) override;
    std::string GetText() const override { return *Value ? "[X]" : "[ ]"; }
    void SetText(const std::string&) override {}
    bool IsValidChar(uint8_t) const override { return false; }
    void SaveToRegistry(TSettingsSection& section) const override;
    void LoadFromRegistry(const TSettingsValue& value) override;
    void RestoreDefault() override { *Value = Default; }
    bool Validate(const std::string&) const override { return false; }
};

class TCMenuSettingLst : public TCMenuSetting {
public:
    TCMenuSettingLst(TConsoleMenu* menu, TCMenuCategory* category, int32_t& variable, int32_t defaultValue,
                     std::vector<std::string> entries);
    int32_t* Value;
    int32_t Default;
    std::vector<std::string> Items;
    bool DroppedDown = false;
    int Highlight = 0;

    void Draw() override;
    void BeginEdit() override;
    bool HandleKey(uint8_t key, bool extended) override;
    std::string GetText() const override;
    void SetText(const std::string&) override {}
    bool IsValidChar(uint8_t) const override { return false; }
    void SaveToRegistry(TSettingsSection& section) const override;
    void LoadFromRegistry(const TSettingsValue& value) override;
    void RestoreDefault() override { *Value = Default; }
    bool Validate(const std::string&) const override { return false; }

private:
    void DrawEntry(int index);
    bool highlightMoved_ = false;  // Up or Down moved the highlight since the list opened
};

class TCMenuButton : public TCMenuBaseItem {
public:
    TCMenuButton(TConsoleMenu* menu, TCMenuBaseItem* previous, int index, TCMenuButtonFunc onClick);
    int Index;
    TCMenuButtonFunc OnClick;

    void SetCaption(const std::string& text) override;
    void Draw() override;
    void BeginEdit() override;
    bool HandleKey(uint8_t key, bool extended) override;
};

class TConsoleMenu {
public:
    TConsoleMenu();
    ~TConsoleMenu();
    TConsoleMenu(const TConsoleMenu&) = delete;
    TConsoleMenu& operator=(const TConsoleMenu&) = delete;

    TCMenuBaseItem* Focused = nullptr;
    std::string Title;
    int Rows = 0;
    int ButtonCount = 0;
    std::string RootKey;      // the configuration directory
    std::string RegistryKey;  // the program key, e.g. "Software\Vorlak\PanicAlarm"
    bool Closed = false;
    bool RegistryEnabled = false;
    uint8_t SavedColor = 7, SavedBackground = 0;
    int LabelWidth = 30;
    int ValueWidth = 45;
    int Width = 80, Height = 25;
    uint32_t CodePage = 0;  // kept for the programs that set it; the terminal's encoding is UTF-8
    TCMenuCategory* FirstCategory = nullptr;
    TCMenuCategory* LastCategory = nullptr;
    TCMenuButton* FirstButton = nullptr;
    TCMenuButton* LastButton = nullptr;

    // The narrowest value area the layout works with.
    static constexpr int MinValueWidth = 10;

    void SetTitle(const std::string& title);
    TCMenuCategory* AddCategory(const std::string& caption);
    TCMenuButton* AddButton(const std::string& caption, TCMenuButtonFunc onClick);
    TCMenuButton* AddExitButton(const std::string& caption);
    TCMenuButton* AddSaveButton(const std::string& caption);
    TCMenuButton* AddRestoreButton(const std::string& caption);
    void SetRegistryKey(const std::string& root, const std::string& key);

    // Reads the stored values into the bound variables (only values that
    // exist). Raises ESettingsError (file, value and reason) for a value whose
    // type does not fit its setting, and for a file that cannot be read; a
    // value out of range or a password that cannot be read is kept in the
    // setting's LoadState (see Problems).
    void Load();
    // The same from data already read; fileName goes into the messages.
    void LoadFrom(const TSettingsData& data, const std::string& fileName);
    // The stored values that cannot be used as they are, one line each:
    // "<file>: value "<caption>" in [<category>]: <why>".
    std::vector<std::string> Problems() const;
    // Writes every setting into the store, keeping the values it does not
    // know. Raises ESettingsError when the store cannot be read or written,
    // or when a setting still holds a value outside its range; the file is
    // then unchanged.
    void Save();
    void RestoreDefaults();
    // Runs the menu until Esc or a button closes it. Raises EDisplayError when
    // the terminal is too narrow for the layout.
    void Execute();

    void Focus(TCMenuBaseItem* item);
    void FocusNext();
    void FocusPrevious();
    void FocusFirst();
    void FocusButtons();
    void DrawFrom(TCMenuBaseItem* item);
    void SetMenuWindow();

    // A message below the buttons (red on white), e.g. a failed save: wrapped
    // at the window's width ('\n' starts a new line); an empty text clears it.
    void ShowMessage(const std::string& text);
    int MessageRow() const { return Rows + ButtonCount + 4; }
    std::string LoadedFrom;  // the file Load read, for messages

    // First and last items of the chain.
    TCMenuBaseItem* FirstItem() const;
    TCMenuBaseItem* LastItem() const;

    // Lists the stored values still to correct below the buttons (clears the
    // list once none is left); ProblemsShown while that list is the message.
    void ShowProblems();
    bool ProblemsShown() const { return problemsShown_; }

    // The text shown when the terminal is too narrow for the layout.
    std::string NarrowText(int columns) const;

private:
    int messageLines_ = 0;  // rows the last message took
    bool problemsShown_ = false;
};

}  // namespace vorlak
