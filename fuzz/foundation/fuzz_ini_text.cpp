// Parses random configuration text; writing the parse out and parsing it
// again must give the same sections.
#include <cstddef>
#include <cstdint>

#include "CoreClient/IniFile.h"

using namespace vorlak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TIniFile ini;
    ini.LoadFromText(std::string_view(reinterpret_cast<const char*>(data), size));
    TVorlakMemoryStream out;
    ini.SaveToStream(out);
    out.SetPosition(0);
    TIniFile again;
    again.LoadFromStream(out);
    if (again.Sections().size() != ini.Sections().size()) __builtin_trap();
    for (size_t i = 0; i < ini.Sections().size(); ++i)
        if (again.Sections()[i].Lines != ini.Sections()[i].Lines) __builtin_trap();
    return 0;
}
