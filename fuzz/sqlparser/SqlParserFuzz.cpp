// libFuzzer target: any script text, any terminator, errors ignored or not,
// must end (no hang) without a crash, and every reported statement must
// come from the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Database/DBUpdateScriptParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // First byte: options; then a terminator of up to 3 bytes; then the script.
    const uint8_t options = data[0];
    const size_t termLen = std::min<size_t>(options & 3, size - 1);
    std::string terminator(reinterpret_cast<const char*>(data + 1), termLen);
    std::string_view script(reinterpret_cast<const char*>(data + 1 + termLen), size - 1 - termLen);

    vorlak::TFIBSQLParser parser;
    if (options & 4) parser.SetTerminator(terminator);
    const bool ignore = (options & 8) != 0;
    size_t reported = 0;
    parser.OnParse = [&](vorlak::TFIBSQLParser& p, vorlak::TFIBParseKind kind, const std::string& sql, int32_t line) {
        ++reported;
        if (kind == vorlak::stmtUNK || kind == vorlak::stmtERR || kind == vorlak::stmtEMPTY ||
            kind == vorlak::stmtINPUT)
            __builtin_trap();  // never reported through OnParse
        if (line < 0 || line > int32_t(p.Script().size())) __builtin_trap();
        if (kind != vorlak::stmtSET && kind != vorlak::stmtTERM && sql.size() > script.size() * 2 + 16)
            __builtin_trap();  // text can only come from the script (plus line breaks)
    };
    parser.OnError = [&](vorlak::TFIBSQLParser&, const std::string&, const std::string&, int32_t, bool& ign) {
        ++reported;
        ign = ignore;
    };
    parser.SetScriptText(script);
    parser.Run();
    // Resume after every pause until the script is used up; each resume
    // must make progress, so this ends.
    for (size_t guard = 0; parser.Paused() && guard <= script.size() + 2; ++guard) parser.SetPaused(false);
    if (parser.Paused() && parser.ScriptPos() < int32_t(parser.Script().size())) __builtin_trap();
    return 0;
}
