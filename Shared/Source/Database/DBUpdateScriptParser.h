// SQL script parser of the DBUpdateScript unit.
//
// TFIBSQLParser splits a script (a list of text lines) into statements ended
// by the terminator text, skips comments in front of a statement, keeps
// quoted text and comments inside a statement together, follows SET TERM
// (which changes the terminator) and INPUT (which inserts the lines of
// another file), classifies each statement by its first tokens and reports
// it through OnParse, or an unreadable one through OnError. It executes
// nothing; the script runner owns a parser and executes what it reports.
//
// Parsing is driven by Paused: whenever Paused changes from true to false
// the parse runs, statement by statement on the caller's thread, until the
// script is used up or Paused is true again (an error not ignored, or a
// handler that pauses it). Run() starts or resumes it.
//
// Tokens: a token is a run of characters up to a blank outside quotes, a
// closing quote (included), the end of the line or the terminator. Only the
// token that stands directly before the terminator is stored in upper case
// (also a quoted one: CREATE DATABASE 'x.fdb'; gives 'X.FDB').
// Statement text keeps its line breaks (CR LF) and the blanks before the
// terminator; the terminator is not part of it.
//
// The parser never loops forever: an empty terminator ends statements only
// at the end of the script, a comment left open at the end of the script is
// reported once and ends the parse, and an INPUT file that (directly or
// through others) inputs itself is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorlak {

enum TFIBParseKind : uint8_t {
    stmtDDL,
    stmtDML,
    stmtSET,
    stmtCONNECT,
    stmtDrop,
    stmtCREATE,
    stmtINPUT,
    stmtUNK,  // never produced
    stmtEMPTY,
    stmtTERM,
    stmtERR,
    stmtCOMMIT,
    stmtROLLBACK,
};

// Name of a kind ("stmtDDL", ...), for messages and test output.
const char* ParseKindName(TFIBParseKind AKind);

class TFIBSQLParser;

// A statement was read.
using TFIBSQLParseStmt =
    std::function<void(TFIBSQLParser& Sender, TFIBParseKind AKind, const std::string& SQLText, int32_t LineIndex)>;
// A statement was not readable or not classifiable; set Ignore to go on.
using TFIBSQLParseError = std::function<void(TFIBSQLParser& Sender, const std::string& Error,
                                             const std::string& SQLText, int32_t LineIndex, bool& Ignore)>;

class TFIBSQLParser {
public:
    // Largest INPUT file accepted.
    static constexpr size_t MaxInputFileSize = 64u << 20;

    TFIBSQLParser();
    virtual ~TFIBSQLParser();
    TFIBSQLParser(const TFIBSQLParser&) = delete;
    TFIBSQLParser& operator=(const TFIBSQLParser&) = delete;

    TFIBSQLParseError OnError;
    TFIBSQLParseStmt OnParse;

    const std::vector<std::string>& Script() const { return FScript; }
    // Copies the lines; Paused := false without starting a parse; the parse
    // begins at the first line. The terminator and unread text are kept.
    void SetScript(const std::vector<std::string>& Value);
    // The same for a whole text, split at CR LF, LF or CR.
    void SetScriptText(std::string_view Text);

    const std::string& Terminator() const { return FTerminator; }
    // An empty terminator ends statements only at the end of the script.
    void SetTerminator(const std::string& Value) { FTerminator = Value; }

    bool Paused() const { return FPaused; }
    // true -> false runs the parse now (see above).
    void SetPaused(bool Value);
    // Starts or resumes the parse: Paused := true, then false.
    void Run();

    // Tokens of the statement read last (see above for their case).
    const std::vector<std::string>& Tokens() const { return FTokens; }
    // Number of Script lines read so far: the 1-based number of the last
    // Script line read (lines of an INPUT file do not count).
    int32_t ScriptPos() const { return FScriptPos; }
    int32_t InputPos() const { return FInputPos; }
    bool FromInput() const { return FFromInput; }

    // Splits a text into lines at CR LF, LF or CR (a last line break adds
    // no empty line).
    static std::vector<std::string> SplitLines(std::string_view Text);

protected:
    virtual void DoParse(TFIBParseKind AKind, const std::string& ASQLText);
    virtual void DoError(const std::string& AError, const std::string& ASQLText);

private:
    void Parse();
    bool ReadNextLine();
    void NextStatement(std::string& SQL);
    void SkipComments();
    void NextToken(std::string& SQL);
    TFIBParseKind ClassifyStatement() const;
    void LoadInputFile();

    // Work: the text read but not yet consumed, kept as a buffer and the
    // offset of its first unconsumed character.
    size_t WorkLength() const { return FWork.size() - FWorkStart; }
    bool WorkEmpty() const { return FWorkStart >= FWork.size(); }
    bool WorkBlank() const;
    char WorkAt(size_t i) const { return FWork[FWorkStart + i]; }  // 0-based
    void WorkConsume(size_t n);
    void WorkTrimLeft();
    size_t WorkFind(std::string_view what, size_t from) const;  // npos when absent
    bool TerminatorAt(size_t i) const;             // the terminator at Work[i]
    void AddToken(std::string token, bool upper);

    std::vector<std::string> FScript;
    std::vector<std::string> FInput;
    std::string FTerminator = ";";
    bool FPaused = false;
    std::vector<std::string> FTokens;
    std::vector<std::string> FRawTokens;  // the tokens as written (case kept)
    std::string FWork;
    size_t FWorkStart = 0;
    int32_t FScriptPos = 0;
    int32_t FInputPos = 0;
    bool FFromInput = false;

    // Working state of the statement being read.
    bool InSingle = false;
    bool InDouble = false;
    bool InBlock = false;
    bool InLine = false;
    bool StatementEnd = false;

    bool FParsing = false;
    std::set<std::string> FInputChain;  // files of the current INPUT chain
};

}  // namespace vorlak
