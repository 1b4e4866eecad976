// write_settings KEY SECTION NAME TYPE VALUE [SECTION NAME TYPE VALUE]...
//
// Sets values in the settings store of a program key (in $VORLAK_CONFIG_DIR or
// /etc/vorlak), keeping everything else in the file. TYPE is string, int32 or
// secret; a secret's VALUE names an environment variable that holds the text,
// which is stored protected, so no password appears on a command line.
// SECTION "-" is the key itself.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "Platform/Protection.h"
#include "Platform/SettingsStore.h"

using namespace vorlak;

int main(int argc, char** argv) {
    if (argc < 6 || (argc - 2) % 4 != 0) {
        std::fprintf(stderr, "usage: write_settings KEY SECTION NAME string|int32|secret VALUE ...\n");
        return 2;
    }
    try {
        TSettingsStore store(argv[1]);
        TSettingsData data = store.Read().value_or(TSettingsData{});
        for (int i = 2; i + 3 < argc; i += 4) {
            std::string section = std::strcmp(argv[i], "-") == 0 ? "" : argv[i];
            std::string name = argv[i + 1], type = argv[i + 2], value = argv[i + 3];
            TSettingsSection& s = data.AddSection(section);
            if (type == "string") {
                s.Set(TSettingsValue::MakeString(name, value));
            } else if (type == "int32") {
                char* end = nullptr;
                long n = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end) throw Exception("not a number: " + value);
                s.Set(TSettingsValue::MakeInt32(name, int32_t(n)));
            } else if (type == "secret") {
                const char* secret = std::getenv(value.c_str());
                if (!secret) throw Exception("environment variable not set: " + value);
                s.Set(TSettingsValue::MakeBytes(name, ProtectData(secret, ConfigDir())));
            } else {
                throw Exception("unknown type: " + type);
            }
        }
        store.Write(data);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "write_settings: %s\n", e.what());
        return 1;
    }
    return 0;
}
