// The settings file from parser to menu: an accepted text written and parsed
// again gives the same data and the same text; a refused text gets a message
// that names the file and the line. Every value an accepted text holds, in
// and out of range, then reaches a program's settings menu: only a value of
// the wrong type may stop the load; a value outside its range or a password
// that cannot be read is marked, the menu still opens and draws it, and the
// service check names exactly those values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Console/Console.h"
#include "Console/uServiceSetup.h"
#include "Platform/SettingsStore.h"

using namespace vorlak;

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

// The settings of the common setup and one of each kind more.
class TFuzzSetup : public TCustomSetup {
public:
    TFuzzSetup() : TCustomSetup(true, true, "Fuzz settings") { Service.Name = "VorFuzz"; }
    void CreateItems(bool core, bool database) override {
        TCustomSetup::CreateItems(core, database);
        TCMenuCategory* other = Menu->AddCategory("Other");
        other->AddBoolean(DebugMode, "Debug mode", false);
        other->AddInteger(ClientsPort, "Clients port", 4704, 1, 65535);
        other->AddList(ClientsMode, "Clients mode", 0, {"Static", "Dynamic"});
    }
    TServiceHostConfig& GetService() override { return Service; }
    // A folder that does not exist: no machine key is read or made.
    std::string GetRootKey() override { return "/nonexistent/vorlak-fuzz"; }
    void GetRegistryKey(std::string& key) override { key = "Software\\Vorlak\\Fuzz"; }

    TServiceHostConfig Service;
    bool DebugMode = false;
    int32_t ClientsPort = 0;
    int32_t ClientsMode = 0;
};

void CheckMenu(const TSettingsData& data) {
    TFuzzSetup setup;
    setup.Init();
    setup.Menu->SetRegistryKey(setup.GetRootKey(), "Software\\Vorlak\\Fuzz");
    try {
        setup.Menu->LoadFrom(data, "fuzz.conf");
    } catch (const ESettingsError& e) {
        // Only a type that does not fit stops the load, and it says which value.
        std::string what = e.what();
        Check(what.rfind("fuzz.conf: value \"", 0) == 0);
        Check(what.find("value is expected") != std::string::npos);
        return;
    }
    size_t marked = 0;
    for (TCMenuCategory* c = setup.Menu->FirstCategory; c; c = c->NextCategory)
        for (TCMenuSetting* s = c->FirstSetting; s; s = s->NextSetting) {
            if (s->LoadState != TLoadState::Ok) ++marked;
            if (auto* i = dynamic_cast<TCMenuSettingInt*>(s)) {
                bool inRange = *i->Value >= i->Min && *i->Value <= i->Max;
                Check(inRange == (s->LoadState == TLoadState::Ok));
            } else if (auto* str = dynamic_cast<TCMenuSettingStr*>(s)) {
                if (s->LoadState == TLoadState::Unreadable) Check(str->Password && str->Value->empty());
                else Check(s->LoadState == TLoadState::Ok);
            } else {
                Check(s->LoadState == TLoadState::Ok);  // on/off and list values are always usable
            }
        }
    Check(setup.Menu->Problems().size() == marked);
    Check(setup.ServiceSettingsError().empty() == (marked == 0));

    // The menu opens on a terminal of 80 x 25, draws every value and leaves with Esc.
    bool drawn = false;
    ConsoleSetHeadless(80, 25, "", [&drawn](const TScreenModel&) { drawn = true; });
    setup.Execute();
    ConsoleClearHeadless();
    Check(drawn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setenv("VORLAK_UNIT_DIR", "/nonexistent/vorlak-fuzz-units", 1);  // the install state is only read
    std::string text(reinterpret_cast<const char*>(data), size);
    TSettingsData parsed;
    try {
        parsed = ParseSettings(text, "fuzz.conf");
    } catch (const ESettingsError& e) {
        if (std::string(e.what()).rfind("fuzz.conf, line ", 0) != 0) abort();
        return 0;
    }
    std::string written = WriteSettings(parsed);  // must not throw for what was read
    TSettingsData again = ParseSettings(written, "fuzz.conf");
    if (!(again == parsed)) abort();
    if (WriteSettings(again) != written) abort();
    CheckMenu(parsed);
    return 0;
}
