/*
 * Runs SQL scripts against a database and gathers statistics on them. ExecuteScript hands the
 * lines to the parser, which calls HandleParserStatement for each statement. That method runs the
 * statement through Execute (unless validating) and reports it through OnStatement; on a database
 * error, OnExecuteError chooses to raise, retry or ignore. Execute sends DDL through the DDL
 * query, committing it at once under AutoDDL, and DML through the data set or DML query in
 * Transaction; SET, CONNECT, CREATE and DROP go to their own handlers. CONNECT and CREATE replace
 * the database with one the runner owns, and TFIBScriptStats takes database counters at Start and
 * adds their differences at Stop.
 */
#include "Database/DBUpdateScript.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "Database/DBUtils.h"

namespace vorlak {

namespace {

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Parameters of each transaction the runner makes itself.
const std::vector<std::string> kWriteParams = {"write", "nowait", "read_committed", "rec_version"};

}  // namespace

// ---- statistics --------------------------------------------------------------

int64_t TFIBScriptStats::SumList(const std::vector<std::string>& lines) {
    // Sums the numbers after '=' in "key=value" lines. Lines without '=' are skipped, but one
    // value that is empty, not wholly numeric or out of range makes the whole sum 0. For example,
    // {"5=10", "7=3"} gives 13, while {"5=10", "7=x"} gives 0.
    int64_t sum = 0;
    for (const std::string& line : lines) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // At most 255 characters of the value are read.
        std::string value = line.substr(eq + 1, 255);
        const char* p = value.c_str();
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(p, &end, 10);
        if (value.empty() || errno != 0 || *end != '\0') return 0;
        sum += v;
    }
    return sum;
}

int64_t TFIBScriptStats::TableSum(uint8_t item) {
    std::vector<std::string> lines;
    // Turns the per-table counts into "table=count" lines, so the result is the total over all
    // tables.
    for (const auto& [rel, count] : Database->InfoTableCounts(item))
        lines.push_back(std::to_string(rel) + "=" + std::to_string(count));
    return SumList(lines);
}

void TFIBScriptStats::Start() {
    // Without a connected database, the start values keep what they held.
    if (!Database || !Database->Connected()) return;
    StartBuffers = Database->InfoValue(isc_info_num_buffers);
    StartIdxReads = TableSum(isc_info_read_idx_count);
    StartWrites = Database->InfoValue(isc_info_writes);
    StartFetches = Database->InfoValue(isc_info_fetches);
    StartSeqReads = TableSum(isc_info_read_seq_count);
    StartReads = Database->InfoValue(isc_info_reads);
    StartMemory = Database->InfoValue(isc_info_current_memory);
}

void TFIBScriptStats::Stop() {
    if (!Database || !Database->Connected()) return;
    // Adds the differences since Start, so several Start/Stop pairs within one run accumulate.
    Buffers += Database->InfoValue(isc_info_num_buffers) - StartBuffers;
    IdxReads += TableSum(isc_info_read_idx_count) - StartIdxReads;
    Writes += Database->InfoValue(isc_info_writes) - StartWrites;
    Fetches += Database->InfoValue(isc_info_fetches) - StartFetches;
    SeqReads += TableSum(isc_info_read_seq_count) - StartSeqReads;
    Reads += Database->InfoValue(isc_info_reads) - StartReads;
    DeltaMem += Database->InfoValue(isc_info_current_memory) - StartMemory;
}

void TFIBScriptStats::Clear() {
    TDatabase* db = Database;
    *this = TFIBScriptStats(db);
}

// ---- runner ------------------------------------------------------------------

TCustomScript::TCustomScript() : parser_(std::make_unique<TFIBSQLParser>()) {
    // Both parser callbacks lead back into the runner, which is how a statement gets executed and
    // an error gets resolved.
    parser_->OnParse = [this](TFIBSQLParser&, TFIBParseKind kind, const std::string& sql, int32_t line) {
        HandleParserStatement(kind, sql, line);
    };
    parser_->OnError = [this](TFIBSQLParser&, const std::string& error, const std::string& sql, int32_t line,
                              bool& ignore) { HandleParserError(error, sql, line, ignore); };
    parser_->SetTerminator(";");
    // The DDL transaction has no database until SetDatabase or ExecuteDDL gives it one.
    DDLTransaction = TTransaction::Create(nullptr);
    DDLTransaction->Params = kWriteParams;
    DDLQuery = TQuery::Create(nullptr, DDLTransaction);
    DDLQuery->ParamCheck = false;
}

TCustomScript::~TCustomScript() {
    // Everything made here goes before the database the runner may own.
    DDLQuery.reset();
    if (DDLTransaction) DDLTransaction->ReleaseHandle(true);
    DDLTransaction.reset();
    // Only a transaction the runner made itself has its handle released; an assigned one is only
    // dropped.
    if (ownsTransaction_ && Transaction) Transaction->ReleaseHandle(true);
    Transaction.reset();
    ownedDatabase_.reset();
}

void TCustomScript::SetStatistics(bool value) {
    if (value == statistics_) return;
    statistics_ = value;
    // A change during a run starts or stops measuring at once, so SET STATISTICS ON in mid-script
    // counts only what follows it.
    if (Running) {
        if (value) Stats.Start();
        else Stats.Stop();
    }
}

void TCustomScript::SetDatabase(TDatabase* value) {
    if (value == database_) return;
    database_ = value;
    DDLQuery->SetDatabase(value);
    // An active DDL transaction is released before it is moved, so no open transaction of the old
    // database carries over.
    if (DDLTransaction->Active()) DDLTransaction->ReleaseHandle(true);
    DDLTransaction->SetDefaultDatabase(value);
    Stats.Database = value;
    if (DMLQuery) DMLQuery->SetDatabase(value);
}

void TCustomScript::SetTerminator(const std::string& value) {
    if (value == terminator_) return;
    terminator_ = value;
    // The parser must follow too, since it is the parser that splits statements.
    parser_->SetTerminator(value);
}

std::string TCustomScript::Unquote(const std::string& token) {
    // The first and last characters are removed whenever the token starts with a quote, whatever
    // the last one is: "'abc'" gives abc, and a lone quote gives an empty text.
    if (!token.empty() && (token[0] == '\'' || token[0] == '"')) {
        if (token.size() < 2) return std::string();
        return token.substr(1, token.size() - 2);
    }
    return token;
}

void TCustomScript::ExecuteScript(const std::vector<std::string>& lines) {
    parser_->SetScript(lines);
    // Statistics count per run.
    Stats.Clear();
    Running = true;
    // This guard stops statistics and clears Running even when the parser throws. It swallows
    // errors from Stop, so that none can leave a destructor during unwinding.
    struct Done {
        TCustomScript* s;
        ~Done() {
            if (s->Statistics()) {
                try {
                    s->Stats.Stop();
                } catch (...) {
                }
            }
            s->Running = false;
        }
    } done{this};
    if (Statistics()) Stats.Start();
    parser_->Run();
}

void TCustomScript::ExecuteScriptText(const std::string& text) { ExecuteScript(TFIBSQLParser::SplitLines(text)); }

void TCustomScript::Execute(TFIBParseKind kind, const std::string& sqlText) {
    switch (kind) {
        case stmtDDL: ExecuteDDL(sqlText); break;
        case stmtDML: ExecuteDML(sqlText); break;
        case stmtSET: DoSet(); break;
        case stmtCONNECT: DoConnect(); break;
        case stmtDrop: DoDropDatabase(); break;
        case stmtCREATE: DoCreateDatabase(); break;
        case stmtTERM: {
            // Trims leading and trailing bytes up to the space character: "  $$ " gives "$$".
            std::string t = sqlText;
            while (!t.empty() && static_cast<unsigned char>(t.back()) <= ' ') t.pop_back();
            std::size_t b = 0;
            while (b < t.size() && static_cast<unsigned char>(t[b]) <= ' ') ++b;
            terminator_ = t.substr(b);  // the parser changes its own right after reporting it
            break;
        }
        case stmtCOMMIT:
            // COMMIT and ROLLBACK act only on an active Transaction, never on the DDL transaction.
            if (Transaction && Transaction->Active()) Transaction->Commit();
            break;
        case stmtROLLBACK:
            if (Transaction && Transaction->Active()) Transaction->Rollback();
            break;
        // Other kinds do nothing.
        default:
            break;
    }
}

void TCustomScript::HandleParserStatement(TFIBParseKind kind, const std::string& sqlText, int32_t lineIndex) {
    // On erRetry the statement runs again, up to MaxRetries more times; after that the request
    // falls through to the raise path. For example, with MaxRetries = 2 it runs at most three
    // times.
    for (int attempt = 0;; ++attempt) {
        try {
            if (!Validating) Execute(kind, sqlText);
            if (OnStatement) OnStatement(*this, kind, sqlText, lineIndex);
            return;
        } catch (const EDatabaseError& e) {
            TExceptionResolution resolution = erRaise;
            if (OnExecuteError) OnExecuteError(*this, e.what(), sqlText, lineIndex, resolution);
            if (resolution == erRetry && attempt < MaxRetries) continue;
            // erIgnore skips the statement without calling OnStatement and lets the parser go on.
            if (resolution == erIgnore) {
                parser_->SetPaused(false);
                return;
            }
            parser_->SetPaused(true);
            throw;
        } catch (...) {
            parser_->SetPaused(true);
            throw;
        }
    }
}

void TCustomScript::HandleParserError(const std::string& error, const std::string& sqlText, int32_t lineIndex,
                                      bool& ignore) {
    if (OnParseError) OnParseError(*this, error, sqlText, lineIndex, ignore);
    // The handler's ignore decides whether parsing goes on; with no handler, ignore keeps the
    // value the parser passed in.
    parser_->SetPaused(!ignore);
}

void TCustomScript::ExecuteDDL(const std::string& sql) {
    // Under AutoDDL, each statement runs in the runner's own DDL transaction and is committed at
    // once. Otherwise it joins Transaction and stays uncommitted until a script COMMIT.
    TTransactionPtr t = AutoDDL ? DDLTransaction : Transaction;
    if (!t) throw EDatabaseError("Script: no transaction for DDL statements");
    if (!database_) throw EDatabaseError("Script: database not assigned");
    // A transaction without a database is given the runner's.
    if (!t->DefaultDatabase()) t->SetDefaultDatabase(database_);
    DDLQuery->SetTransaction(t);
    if (!t->Active()) t->StartTransaction();
    DDLQuery->SetSQL(sql);
    DDLQuery->ExecQuery();
    DDLQuery->ReleaseHandle(true);
    if (AutoDDL) {
        // Some DDL fails only as it commits (a unique index over duplicate
        // rows), and a failed commit leaves the transaction open with the
        // failed change in it. Roll it back, so that the error belongs to this
        // statement alone and a retry or the next statement starts afresh.
        try {
            DDLTransaction->Commit();
        } catch (...) {
            DDLTransaction->ReleaseHandle(true);
            throw;
        }
    }
}

void TCustomScript::ExecuteDML(const std::string& sql) {
    // An assigned DataSet takes precedence over DMLQuery.
    TQueryPtr q = DataSet ? DataSet : DMLQuery;
    if (!q) throw EDatabaseError("Script: a DML statement needs a data set or a DML query");
    if (!Transaction) throw EDatabaseError("Script: transaction not assigned");
    if (!Transaction->DefaultDatabase()) Transaction->SetDefaultDatabase(database_);
    if (!Transaction->Active()) Transaction->StartTransaction();
    // Closing first lets the same query take a new statement.
    q->Close();
    if (!q->Database()) q->SetDatabase(database_);
    q->SetTransaction(Transaction);
    q->SetSQL(sql);
    q->Prepare();
    // When the statement has parameters, OnParamsRequired is asked first; a pause request pauses
    // the parser and leaves the statement prepared but not executed.
    if (q->ParamCount() > 0 && OnParamsRequired) {
        bool pause = false;
        OnParamsRequired(*this, pause);
        if (pause) {
            parser_->SetPaused(true);
            return;
        }
    }
    q->ExecQuery();
}

void TCustomScript::DoSet() {
    const auto& tokens = parser_->Tokens();
    // The tokens are SET, the setting and its values; fewer than three tokens, or an unknown
    // setting, do nothing.
    if (tokens.size() < 3) return;
    const std::string key = Upper(tokens[1]);
    if (key == "AUTODDL") {
        // Any value other than exactly "ON" switches the setting off.
        AutoDDL = tokens[2] == "ON";
    } else if (key == "STATISTICS") {
        SetStatistics(tokens[2] == "ON");
    } else if (key == "SQL" && tokens.size() >= 4 && Upper(tokens[2]) == "DIALECT") {
        const std::string& text = tokens[3];
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
            throw Exception("'" + text + "' is not a valid integer value");
        SQLDialect = static_cast<int>(v);
        // A connected database is closed and reopened to take the new dialect; a closed one just
        // gets it for its next open.
        if (database_ && database_->SQLDialect != SQLDialect) {
            if (database_->Connected()) {
                database_->Close();
                database_->SQLDialect = SQLDialect;
                database_->Open();
            } else {
                database_->SQLDialect = SQLDialect;
            }
        }
    }
}

void TCustomScript::PrepareNewDatabase() {
    // Detaches the DDL objects, the data set and the DML query from the current database, destroys
    // the database the runner owned, then makes a new database and a new owned Transaction. An
    // assigned database is only let go.
    if (DDLTransaction->Active()) DDLTransaction->ReleaseHandle(true);
    DDLTransaction->SetDefaultDatabase(nullptr);
    DDLQuery->SetDatabase(nullptr);
    if (ownsTransaction_ && Transaction) Transaction->ReleaseHandle(true);
    Transaction.reset();
    ownsTransaction_ = false;
    if (DataSet) DataSet->SetDatabase(nullptr);
    if (DMLQuery) DMLQuery->SetDatabase(nullptr);
    // database_ is cleared first so that SetDatabase below never returns early, and through it the
    // DDL objects and DMLQuery reach the new database.
    database_ = nullptr;
    Stats.Database = nullptr;
    ownedDatabase_.reset();  // closes it
    ownedDatabase_ = std::make_unique<TDatabase>();
    SetDatabase(ownedDatabase_.get());
    Transaction = TTransaction::Create(ownedDatabase_.get());
    Transaction->Params = kWriteParams;
    ownsTransaction_ = true;
    if (DataSet) {
        DataSet->SetDatabase(ownedDatabase_.get());
        DataSet->SetTransaction(Transaction);
    }
}

void TCustomScript::DoConnect() {
    const std::vector<std::string> tokens = parser_->Tokens();
    PrepareNewDatabase();
    TDatabase& db = *ownedDatabase_;
    db.SQLDialect = SQLDialect;
    db.ConnectParams.clear();
    // Token 1 is the database name; the key-value pairs after it become connect parameters, for
    // example USER 'admin' gives user_name=admin.
    if (tokens.size() > 1) db.DBName = Unquote(tokens[1]);
    std::string name;
    // A trailing key without a value is ignored.
    for (std::size_t i = 2; i + 1 < tokens.size(); i += 2) {
        const std::string key = Upper(tokens[i]);
        if (key == "USER") name = "user_name";
        else if (key == "PASSWORD") name = "password";
        else if (key == "ROLE") name = "user_role";
        db.ConnectParams.push_back(name + "=" + Unquote(tokens[i + 1]));
    }
    db.Open();
}

void TCustomScript::DoCreateDatabase() {
    const std::vector<std::string> tokens = parser_->Tokens();
    PrepareNewDatabase();
    TDatabase& db = *ownedDatabase_;
    // Token 2 is the database name; each later pair is passed on as one clause, for example
    // PAGE_SIZE 4096 gives "PAGE_SIZE 4096".
    if (tokens.size() > 2) db.DBName = Unquote(tokens[2]);
    std::vector<std::string> clauses;
    for (std::size_t i = 3; i + 1 < tokens.size(); i += 2) clauses.push_back(tokens[i] + " " + tokens[i + 1]);
    db.SQLDialect = SQLDialect;
    db.CreateDatabase(clauses);
    // Statistics start only once the new database is connected, since Start does nothing
    // otherwise.
    if (Statistics() && db.Connected()) Stats.Start();
}

void TCustomScript::DoDropDatabase() {
    if (!database_) throw EDatabaseError("Script: database not assigned");
    // Drops the current database, whether the runner owns it or it was assigned.
    database_->DropDatabase();
}

}  // namespace vorlak
