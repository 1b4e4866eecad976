// A TCustomSetup for tests: its store and unit directory are temporary.
#pragma once

#include <cstdlib>
#include <string>

#include "../Platform/TestSupport.h"
#include "Console/Console.h"
#include "Console/uServiceSetup.h"

namespace vorlak::test {

// Key codes as ReadKeyCode gives them.
inline std::string Ext(int n) { return std::string(1, '\0') + char(n); }
// Each constant is the two-character form Ext builds, a NUL byte and then the code, so tests can
// join them with plain text into a single key script.
inline const std::string kUp = Ext(72), kDown = Ext(80), kLeft = Ext(75), kRight = Ext(77), kHome = Ext(71),
                         kEnd = Ext(79), kPgUp = Ext(73), kPgDn = Ext(81), kDel = Ext(83), kShiftTab = Ext(15);
// Single-byte keys are written as the raw characters the menu reads, so they mix with the Ext
// codes in one string.
inline const std::string kTab = "\t", kEnter = "\r", kEsc = "\x1b", kBack = "\b", kCtrlBack = "\x7f",
                         kCtrlC = "\x03", kCtrlV = "\x16";

// GetRootKey returns configDir, so the store is read and written in that directory, and FileName
// gives the test.conf path inside it; the extra flag adds one more category of settings.
class TTestSetup : public TCustomSetup {
public:
    TTestSetup(const std::string& configDir, bool extra = false)
        : TCustomSetup(true, true, "Vorlak Test service settings"), dir_(configDir), extra_(extra) {
        Service.Name = "VorTest";
        Service.DisplayName = "Vorlak Test service";
        Service.Description = "test";
    }
    void CreateItems(bool core, bool database) override {
        TCustomSetup::CreateItems(core, database);
        // Only with extra: adds the Other category, with a boolean bound to DebugMode and a
        // two-entry list bound to ClientsMode, which the bad-value and list-index tests rely on.
        if (extra_) {
            TCMenuCategory* other = Menu->AddCategory("Other");
            other->AddBoolean(DebugMode, "Debug mode", false);
            other->AddList(ClientsMode, "Clients mode", 0, {"Static", "Dynamic"});
        }
    }
    TServiceHostConfig& GetService() override { return Service; }
    std::string GetRootKey() override { return dir_; }
    void GetRegistryKey(std::string& key) override { key = "Software\\Vorlak\\Test"; }
    std::string FileName() const { return dir_ + "/test.conf"; }

    TServiceHostConfig Service;
    bool DebugMode = false;
    int32_t ClientsMode = 0;

private:
    std::string dir_;
    bool extra_;
};

// Text of a screen row from a column on (0-based), n characters.
inline std::string Text(const TScreenModel& s, int x, int y, int n) {
    // substr throws std::out_of_range when x is past the row's end, and returns fewer than n
    // characters when the row is shorter than x+n.
    return s.RowText(y).substr(size_t(x), size_t(n));
}

}  // namespace vorlak::test
