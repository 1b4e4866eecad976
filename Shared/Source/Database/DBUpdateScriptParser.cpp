#include "Database/DBUpdateScriptParser.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <tuple>

namespace vorlak {

namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string Upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// Clears a flag when the scope ends, also on an exception.
struct FlagGuard {
    bool& flag;
    explicit FlagGuard(bool& f) : flag(f) { flag = true; }
    ~FlagGuard() { flag = false; }
};

}  // namespace

const char* ParseKindName(TFIBParseKind AKind) {
    static const char* const names[] = {"stmtDDL",  "stmtDML",   "stmtSET",  "stmtCONNECT", "stmtDrop",
                                        "stmtCREATE", "stmtINPUT", "stmtUNK",  "stmtEMPTY",   "stmtTERM",
                                        "stmtERR",  "stmtCOMMIT", "stmtROLLBACK"};
    return AKind <= stmtROLLBACK ? names[AKind] : "?";
}

TFIBSQLParser::TFIBSQLParser() = default;
TFIBSQLParser::~TFIBSQLParser() = default;

std::vector<std::string> TFIBSQLParser::SplitLines(std::string_view Text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '\r' || Text[i] == '\n') {
            lines.emplace_back(Text.substr(start, i - start));
            if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < Text.size()) lines.emplace_back(Text.substr(start));
    return lines;
}

void TFIBSQLParser::SetScript(const std::vector<std::string>& Value) {
    FScript = Value;
    FPaused = false;
    FScriptPos = 0;
    FInputPos = 0;
    FInput.clear();
    FInputChain.clear();
}

void TFIBSQLParser::SetScriptText(std::string_view Text) { SetScript(SplitLines(Text)); }

void TFIBSQLParser::SetPaused(bool Value) {
    if (Value == FPaused) return;
    FPaused = Value;
    // A handler that pauses and resumes inside the parse lets the running
    // parse go on instead of starting a second one inside it.
    if (!Value && !FParsing) Parse();
}

void TFIBSQLParser::Run() {
    SetPaused(true);
    SetPaused(false);
}

void TFIBSQLParser::DoParse(TFIBParseKind AKind, const std::string& ASQLText) {
    if (OnParse) OnParse(*this, AKind, ASQLText, FScriptPos);
}

void TFIBSQLParser::DoError(const std::string& AError, const std::string& ASQLText) {
    bool ignore = false;
    if (OnError) OnError(*this, AError, ASQLText, FScriptPos, ignore);
    FPaused = !ignore;  // directly: an ignored error never starts a second parse
}

// ---- Work buffer ------------------------------------------------------------

bool TFIBSQLParser::WorkBlank() const {
    for (size_t i = FWorkStart; i < FWork.size(); ++i)
        if (!IsBlank(FWork[i])) return false;
    return true;
}

void TFIBSQLParser::WorkConsume(size_t n) {
    FWorkStart += n;
    if (FWorkStart >= FWork.size()) {
        FWork.clear();
        FWorkStart = 0;
    } else if (FWorkStart > 4096 && FWorkStart > FWork.size() / 2) {
        FWork.erase(0, FWorkStart);
        FWorkStart = 0;
    }
}

void TFIBSQLParser::WorkTrimLeft() {
    size_t n = 0;
    while (n < WorkLength() && IsBlank(WorkAt(n))) ++n;
    WorkConsume(n);
}

size_t TFIBSQLParser::WorkFind(std::string_view what, size_t from) const {
    size_t p = FWork.find(what, FWorkStart + from);
    return p == std::string::npos ? std::string::npos : p - FWorkStart;
}

void TFIBSQLParser::AddToken(std::string token, bool upper) {
    std::string trimmed = Trim(token);
    if (trimmed.empty()) return;
    FRawTokens.push_back(trimmed);
    FTokens.push_back(upper ? Upper(trimmed) : trimmed);
}

// ---- Reading ------------------------------------------------------------------

bool TFIBSQLParser::ReadNextLine() {
    const bool fromInput = FInputPos < int32_t(FInput.size());
    if (!fromInput && FScriptPos >= int32_t(FScript.size())) return false;
    FFromInput = fromInput;
    // Only the new lines need looking at: the text before them does not
    // change whether Work holds more than blanks.
    bool nonBlank = !WorkBlank();
    do {
        const std::string& line = fromInput ? FInput[size_t(FInputPos++)] : FScript[size_t(FScriptPos++)];
        FWork += "\r\n";
        FWork += line;
        for (char c : line)
            if (!IsBlank(c)) {
                nonBlank = true;
                break;
            }
    } while (!nonBlank && (fromInput ? FInputPos < int32_t(FInput.size()) : FScriptPos < int32_t(FScript.size())));
    return true;
}

void TFIBSQLParser::SkipComments() {
    WorkTrimLeft();
    // What is there to skip at the front of Work: a block comment when Work
    // starts with "/*"; a line comment when it starts with "--" and holds no
    // "/*" anywhere (then the token step treats the "--" as a comment inside
    // the statement).
    auto startsWith = [this](const char* two) {
        return WorkLength() >= 2 && WorkAt(0) == two[0] && WorkAt(1) == two[1];
    };
    while (true) {
        if (startsWith("/*")) {
            // Look for "*/" in Work, reading further lines while it is
            // absent; each search goes on where the last one stopped.
            size_t from = 0, close;
            while ((close = WorkFind("*/", from)) == std::string::npos) {
                from = WorkLength() > 0 ? WorkLength() - 1 : 0;
                if (!ReadNextLine()) throw std::runtime_error("Invalid Comment");
            }
            WorkConsume(close + 2);
            WorkTrimLeft();
        } else if (startsWith("--") && WorkFind("/*", 0) == std::string::npos) {
            WorkConsume(WorkLength());  // the rest of the line
        } else {
            break;
        }
        if (WorkEmpty()) {
            ReadNextLine();
            WorkTrimLeft();
        }
    }
    WorkTrimLeft();
}

bool TFIBSQLParser::TerminatorAt(size_t i) const {
    const size_t termLen = FTerminator.size();
    return termLen > 0 && WorkLength() >= i + termLen && FWork.compare(FWorkStart + i, termLen, FTerminator) == 0;
}

void TFIBSQLParser::NextToken(std::string& SQL) {
    std::string token;
    size_t i = 0;  // 0-based position in Work
    bool tokenEnd = false;
    const size_t len = WorkLength();
    while (i < len && !tokenEnd) {
        const bool inQuotes = InSingle || InDouble;
        // 1. The terminator, outside quotes and comments, ends the statement.
        if (!inQuotes && !InBlock && !InLine && TerminatorAt(i)) {
            StatementEnd = true;
            SQL += token;
            WorkConsume(i + FTerminator.size());
            AddToken(std::move(token), true);
            return;
        }
        const char c = WorkAt(i);
        // 2. Comments open outside quotes (also inside one of the other kind).
        if (!inQuotes && i + 1 < len) {
            if (c == '/' && WorkAt(i + 1) == '*') InBlock = true;
            if (c == '-' && WorkAt(i + 1) == '-') InLine = true;
        }
        // 3. A block comment closes at "*/".
        if (InBlock && i > 0 && WorkAt(i - 1) == '*' && c == '/') InBlock = false;
        // 4. Blanks and quotes, outside comments.
        if (!InBlock && !InLine) {
            if (c == ' ') {
                if (!inQuotes) tokenEnd = true;
            } else if (c == '"') {
                if (!InSingle) {
                    if (InDouble) tokenEnd = !TerminatorAt(i + 1);
                    InDouble = !InDouble;
                }
            } else if (c == '\'') {
                if (!InDouble) {
                    if (InSingle) tokenEnd = !TerminatorAt(i + 1);
                    InSingle = !InSingle;
                }
            }
        }
        // 5. The character belongs to the token.
        token += c;
        ++i;
        if (i >= len) InLine = false;
    }
    while (i < len && IsBlank(WorkAt(i))) token += WorkAt(i++);
    SQL += token;
    WorkConsume(i);
    AddToken(std::move(token), false);
}

void TFIBSQLParser::NextStatement(std::string& SQL) {
    FTokens.clear();
    FRawTokens.clear();
    SQL.clear();
    if (WorkEmpty()) ReadNextLine();
    try {
        SkipComments();
    } catch (const std::exception& e) {
        // Only an unclosed comment at the end of everything gets here: the
        // rest of the text is that comment. Drop it, so that an ignored
        // error ends the parse instead of being reported again and again.
        WorkConsume(WorkLength());
        DoError(e.what(), std::string());
        return;
    }
    InSingle = InDouble = InBlock = InLine = StatementEnd = false;
    while (!StatementEnd) {
        if (WorkEmpty() && !ReadNextLine()) break;
        NextToken(SQL);
    }
}

TFIBParseKind TFIBSQLParser::ClassifyStatement() const {
    if (FTokens.empty()) return stmtEMPTY;
    const std::string t0 = Upper(FTokens[0]);
    if (t0 == "COMMIT") return stmtCOMMIT;
    if (t0 == "ROLLBACK") return stmtROLLBACK;
    if (FTokens.size() == 1) return stmtERR;
    const std::string t1 = Upper(FTokens[1]);
    if (t0 == "INSERT" || t0 == "DELETE" || t0 == "SELECT" || t0 == "UPDATE" || t0 == "EXECUTE") return stmtDML;
    if (t0 == "INPUT") return stmtINPUT;
    if (t0 == "CONNECT") return stmtCONNECT;
    if (t0 == "CREATE" && (t1 == "DATABASE" || t1 == "SCHEMA")) return stmtCREATE;
    if (t0 == "DROP" && t1 == "DATABASE") return stmtDrop;
    if (t0 == "DECLARE" || t0 == "CREATE" || t0 == "ALTER" || t0 == "RECREATE" || t0 == "GRANT" ||
        t0 == "REVOKE" || t0 == "DROP")
        return stmtDDL;
    if (t0 == "SET" && t1 == "GENERATOR") return stmtDDL;
    if (t0 != "SET") return stmtERR;
    if (t1 == "TERM") return FTokens.size() == 3 ? stmtTERM : stmtERR;
    if (t1 == "SQL") return (FTokens.size() == 4 && Upper(FTokens[2]) == "DIALECT") ? stmtSET : stmtERR;
    if ((t1 == "AUTODDL" || t1 == "STATISTICS") && FTokens.size() == 3) return stmtSET;
    return stmtERR;
}

void TFIBSQLParser::LoadInputFile() {
    // The current input is replaced only once the new file has been read, so
    // a failed INPUT leaves the rest of the current input to be parsed.
    // The file name as written: the token before the terminator is kept
    // upper-cased in Tokens, but file names on this system are
    // case-sensitive.
    std::string name = FRawTokens.size() > 1 ? FRawTokens[1] : std::string();
    if (!name.empty() && (name.front() == '\'' || name.front() == '"')) name.erase(0, 1);
    if (!name.empty() && (name.back() == '\'' || name.back() == '"')) name.pop_back();
    if (name.empty()) throw std::runtime_error("INPUT names no file");

    // An INPUT written in the script itself starts a new chain; one read
    // from an INPUT file must not name a file of its own chain.
    if (!FFromInput) FInputChain.clear();
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(name, ec);
    const std::string key = ec ? name : canonical.string();
    if (FInputChain.count(key) != 0) throw std::runtime_error("Cannot INPUT \"" + name + "\": it inputs itself");

    // Only a regular file: a pipe or a device could block the parse or
    // never end.
    if (!std::filesystem::exists(name, ec))
        throw std::runtime_error("Cannot open file \"" + name + "\". " + std::strerror(ENOENT));
    if (!std::filesystem::is_regular_file(name, ec))
        throw std::runtime_error("Cannot open file \"" + name + "\". Not a regular file");
    std::ifstream in(name, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open file \"" + name + "\". " + std::strerror(errno));
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) throw std::runtime_error("Cannot read file \"" + name + "\"");
    if (size_t(size) > MaxInputFileSize)
        throw std::runtime_error("File \"" + name + "\" is too large (" + std::to_string(size) + " bytes)");
    in.seekg(0, std::ios::beg);
    std::string text(size_t(size), '\0');
    if (size > 0 && !in.read(text.data(), size)) throw std::runtime_error("Cannot read file \"" + name + "\"");
    FInput = SplitLines(text);
    FInputPos = 0;
    FInputChain.insert(key);
}

void TFIBSQLParser::Parse() {
    FlagGuard parsing(FParsing);
    std::string sql;
    while (true) {
        // 1. Everything read and nothing left but blanks.
        if (FScriptPos >= int32_t(FScript.size()) && WorkBlank() && FInputPos >= int32_t(FInput.size())) break;
        // 2. Paused by a handler or an error.
        if (FPaused) break;

        const auto before = std::make_tuple(FScriptPos, FInputPos, FWork.size() - FWorkStart);

        // 3. Next statement.
        NextStatement(sql);
        const TFIBParseKind kind = ClassifyStatement();
        bool loaded = false;
        // 4. By kind.
        switch (kind) {
            case stmtSET: {
                std::string text;
                for (size_t i = 1; i < FTokens.size(); ++i) text += FTokens[i] + " ";
                DoParse(stmtSET, Trim(text));
                break;
            }
            case stmtINPUT:
                try {
                    LoadInputFile();
                    loaded = true;
                } catch (const std::exception& e) {
                    DoError(e.what(), sql);
                }
                break;
            case stmtEMPTY:
                break;
            case stmtTERM: {
                const std::string term = FTokens[2];
                DoParse(stmtTERM, term);
                FTerminator = term;
                break;
            }
            case stmtERR:
                DoError("Invalid statement", sql);
                break;
            default:
                DoParse(kind, sql);
                break;
        }
        // Safety net: a pass that consumed nothing would repeat for ever.
        if (!loaded && before == std::make_tuple(FScriptPos, FInputPos, FWork.size() - FWorkStart)) break;
    }
}

}  // namespace vorlak
