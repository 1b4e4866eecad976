/*
 * Builds the 1-Wire settings object and reads the optional serial device pattern from the stored
 * settings, refusing a malformed value before passing it on.
 */
#include "OneWire/Program/SetupWindow.h"

#include "OneWire/Channels/SerialChannel.h"
#include "Platform/SettingsStore.h"

namespace vorlak {

TSetup::TSetup(TServiceHostConfig& service, const std::string& title)
    : TCustomSetup(true, true, title), service_(service) {}

void TSetup::LoadSerialDevicePattern() {
    std::string key;
    GetRegistryKey(key);
    TSettingsStore store(key);
    std::optional<TSettingsData> data = store.Read();
    // Missing settings data, section or value returns without calling SetSerialDevicePattern.
    if (!data) return;
    const TSettingsSection* platform = data->FindSection("Platform");
    const TSettingsValue* v = platform ? platform->Find("Serial device pattern") : nullptr;
    if (!v) return;
    // refuse throws, so the first failed check below ends the read.
    auto refuse = [&](const std::string& why) {
        throw ESettingsError(store.FileName() + ": setting \"Serial device pattern\" in section \"Platform\" " + why);
    };
    if (v->Type != TSettingsType::String) refuse("must be text");
    const std::string& pattern = v->Text;
    if (pattern.empty() || pattern[0] != '/') refuse("must be an absolute device path, not \"" + pattern + "\"");
    size_t first = pattern.find("%d");
    // The second search starts past the first "%d": "/dev/ttyUSB%d" passes, "/dev/%d/%d" is
    // refused, and a pattern without "%d" is accepted.
    if (first != std::string::npos && pattern.find("%d", first + 2) != std::string::npos)
        refuse("may hold \"%d\" once only, not \"" + pattern + "\"");
    SetSerialDevicePattern(pattern);
}

}  // namespace vorlak
