// Script runner of the DBUpdateScript unit: executes what its own parser
// (DBUpdateScriptParser.h) reports. DDL runs on a transaction of its own that
// commits each statement (AutoDDL), DML through an attached data set or
// query, and the script-level statements SET AUTODDL / STATISTICS / SQL
// DIALECT, CONNECT, CREATE DATABASE, DROP DATABASE, SET TERM, COMMIT and
// ROLLBACK are carried out by the runner. A database error of a statement
// goes to OnExecuteError, which chooses to raise it, retry the statement or
// ignore it.
//
// The runner takes no lock; whoever resumes the parse holds DBLock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Database/DBUpdateScriptParser.h"
#include "Database/FBDatabase.h"

namespace vorlak {

enum TExceptionResolution : uint8_t { erRaise, erRetry, erIgnore };

// Database counters collected around a run.
class TFIBScriptStats {
public:
    explicit TFIBScriptStats(TDatabase* database = nullptr) : Database(database) {}

    int64_t Buffers = 0, IdxReads = 0, Writes = 0, Fetches = 0, SeqReads = 0, Reads = 0, DeltaMem = 0;
    int64_t StartBuffers = 0, StartIdxReads = 0, StartWrites = 0, StartFetches = 0, StartSeqReads = 0,
            StartReads = 0, StartMemory = 0;
    TDatabase* Database;

    // Reads the seven start values from the database now.
    void Start();
    // Adds (current - start) to each total.
    void Stop();
    void Clear();
    // Sum of the numbers after the first "=" of each line; 0 when one is no number.
    static int64_t SumList(const std::vector<std::string>& lines);

private:
    int64_t TableSum(uint8_t item);
};

class TCustomScript;
using TScriptParseErrorEvent = std::function<void(TCustomScript& Sender, const std::string& Error,
                                                  const std::string& SQLText, int32_t LineIndex, bool& Ignore)>;
using TScriptStatementEvent =
    std::function<void(TCustomScript& Sender, TFIBParseKind AKind, const std::string& SQLText, int32_t LineIndex)>;
using TScriptExecuteErrorEvent = std::function<void(TCustomScript& Sender, const std::string& Error,
                                                    const std::string& SQLText, int32_t LineIndex,
                                                    TExceptionResolution& Resolution)>;
using TScriptParamsRequiredEvent = std::function<void(TCustomScript& Sender, bool& Pause)>;

class TCustomScript {
public:
    // A statement retried more often than this raises its error.
    static constexpr int MaxRetries = 100;

    TCustomScript();
    virtual ~TCustomScript();
    TCustomScript(const TCustomScript&) = delete;
    TCustomScript& operator=(const TCustomScript&) = delete;

    TFIBSQLParser& Parser() { return *parser_; }

    bool AutoDDL = true;
    bool Statistics() const { return statistics_; }
    void SetStatistics(bool value);

    // DML goes through the data set when set, else through the DML query.
    TQueryPtr DataSet;
    TQueryPtr DMLQuery;

    TDatabase* Database() const { return database_; }
    void SetDatabase(TDatabase* value);

    TScriptParseErrorEvent OnParseError;
    TScriptStatementEvent OnStatement;
    TScriptExecuteErrorEvent OnExecuteError;
    TScriptParamsRequiredEvent OnParamsRequired;

    TTransactionPtr DDLTransaction;
    // The script's main transaction (DML, COMMIT, ROLLBACK, DDL with AutoDDL off).
    TTransactionPtr Transaction;
    TQueryPtr DDLQuery;

    const std::string& Terminator() const { return terminator_; }
    void SetTerminator(const std::string& value);

    // While set, statements are reported but not executed.
    bool Validating = false;
    TFIBScriptStats Stats;
    int SQLDialect = 3;
    bool Running = false;

    // Runs a whole script: loads it into the parser, resets and (with
    // Statistics) collects the counters, and parses to the end or to the
    // first statement that pauses it. Errors resolved erRaise leave here.
    void ExecuteScript(const std::vector<std::string>& lines);
    void ExecuteScriptText(const std::string& text);

    // The database the runner made itself (by CONNECT or CREATE DATABASE).
    bool OwnsDatabase() const { return ownedDatabase_ != nullptr; }

    static std::string Unquote(const std::string& token);

protected:
    virtual void ExecuteDML(const std::string& sql);
    virtual void ExecuteDDL(const std::string& sql);
    virtual void DoSet();
    virtual void DoConnect();
    virtual void DoCreateDatabase();
    virtual void DoDropDatabase();

    void HandleParserStatement(TFIBParseKind kind, const std::string& sqlText, int32_t lineIndex);
    void HandleParserError(const std::string& error, const std::string& sqlText, int32_t lineIndex, bool& ignore);
    void PrepareNewDatabase();

private:
    void Execute(TFIBParseKind kind, const std::string& sqlText);

    std::unique_ptr<TFIBSQLParser> parser_;
    bool statistics_ = true;
    TDatabase* database_ = nullptr;
    std::unique_ptr<TDatabase> ownedDatabase_;
    bool ownsTransaction_ = false;
    std::string terminator_ = ";";
};

}  // namespace vorlak
