// Database version check and update component.
//
// TDBUpdateDate holds the schema version (a date) the program was built for
// and compares it with the version the database records, which it asks for
// through OnCheckVersion. Its base TCustomDBUpdate is a script runner with a
// list of update scripts, translated message texts, update and shutdown
// settings; no program applies the scripts, only the comparison is used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Database/DBUpdateScript.h"
#include "Foundation/DateTime.h"

namespace vorlak {

class TBufferProtocol;

enum TVersionKind : uint8_t { vkDate = 0, vkInteger = 1, vkString = 2 };

struct TVersion {
    std::string AsString;
    int32_t AsInteger = 0;
    TDateTime AsDate = 0;
    uint8_t Kind = vkDate;
};

struct TUpdateScript {
    TVersion FromVersion;
    TVersion ToVersion;
    std::vector<std::string> SQL;
};
using TUpdateScriptList = std::vector<std::unique_ptr<TUpdateScript>>;

enum TLanguage : uint8_t { trCustomized = 0, trEnglish = 1, trEstonian = 2, trSpanish = 3 };

// Message texts (8-bit Windows-1252 text).
class TTranslation {
public:
    TTranslation();

    std::string MsgUpdatesApplied, MsgDBIsCurrent, ErrIntro, ErrUserNotAllowed, ErrNotExclusive, ErrUserAbort,
        ErrDBMoreRecent, ErrShutdown, ErrFullMessage;
    // Fixed English texts, never stored.
    std::string ErrDBNotAssigned, ErrDBNotOpen, ErrActiveTransactions, ErrNoUpdateFound, ErrIncompatibleVersion,
        ErrCompareVersions;

    TLanguage Language() const { return language_; }
    void SetLanguage(TLanguage value);
    // The nine texts are stored with the component only while customized.
    bool TextsStored() const { return language_ == trCustomized; }

private:
    TLanguage language_ = trCustomized;
};

enum TProtocol : uint8_t { ptTCP, ptSPX, ptNamedPipe, ptLocal };

struct TShutdownOptions {
    std::string UserName = "SYSDBA";
    std::string Password;
    std::string ServerName = "localhost";
    std::string DatabaseName;
    TProtocol Protocol = ptTCP;
    bool DisconnectAfterUpdate = false;
};

class TCustomDBUpdate;

struct TErrorInfo {
    virtual ~TErrorInfo() = default;
    TVersion FromVersion;
    TVersion ToVersion;
    TCustomDBUpdate* Component = nullptr;
    std::string ErrorMessage;
    int32_t Line = 0;
    std::string SQL;
};
struct TDateErrorInfo : TErrorInfo {};

using TBeforeUpdateEvent = std::function<void(bool& OkToContinue)>;
using TScriptProgressEvent = std::function<void(int32_t LineIndex, int32_t TotalLines)>;
// A message for the user (the stored-form loader's notices): text, caption, and 0 information / 1 warning.
using TMessageBoxEvent = std::function<void(const std::string& Text, const std::string& Caption, int Kind)>;

class TCustomDBUpdate : public TCustomScript {
public:
    TCustomDBUpdate();
    ~TCustomDBUpdate() override;

    TUpdateScriptList UpdateScripts;
    std::string AllowedUser = "SYSDBA";
    TBeforeUpdateEvent OnBeforeUpdate;
    TScriptProgressEvent OnScriptProgress;
    bool ShutdownForUpdate = false;
    TShutdownOptions ShutdownOptions;
    int32_t CurrentScript = 0;
    TTranslation Translation;
    TVersion CurrentVersion;
    TVersion LastKnownVersion;
    // Where the stored-form loader's notices go (default: the debug output).
    TMessageBoxEvent OnMessageBox;
    // Set while the component is being loaded from its stored form.
    bool Loading = false;
    // Design-mode state (skips CheckVersion's test).
    bool Designing = false;

    static std::string Version() { return "1.3.0"; }

    // 0: the database has the version this build expects.
    int8_t CompareDBVersion();
    virtual int8_t CompareVersions(const TVersion& lastKnown, const TVersion& current);
    virtual void ReadCurrentVersion() = 0;
    virtual void CheckVersion(const TVersion& version) = 0;
    virtual std::unique_ptr<TErrorInfo> CreateErrorInfo(const std::string& error, const TVersion& from,
                                                        const TVersion& to, const std::string& sql, int32_t line) = 0;
    virtual void DoScriptError(TErrorInfo& info, TExceptionResolution& resolution) = 0;
    virtual void DoScriptApplied(const TVersion& from, const TVersion& to, bool& verify) = 0;

    // The persisted script list "Scripts".
    void WriteScripts(TBufferProtocol& out) const;
    void ReadScripts(TBufferProtocol& in);

protected:
    // Kind of the versions of this component class.
    virtual uint8_t VersionKind() const = 0;
    TVersion VersionFromText(const std::string& text) const;

private:
    void ReportProgress(int32_t lineIndex);
    void ScriptError(const std::string& error, const std::string& sql, int32_t line, TExceptionResolution& r);
    void Notify(const std::string& text, const std::string& caption, int kind);
};

using TGetDateVersionEvent = std::function<void(TDateTime& CurrentVersion)>;
using TScriptAppliedEventDate = std::function<void(TDateTime FromVersion, TDateTime ToVersion, bool& VerifyVersion)>;
using TScriptErrorEventDate = std::function<void(TDateErrorInfo& aInfo, TExceptionResolution& Resolution)>;

class TDBUpdateDate : public TCustomDBUpdate {
public:
    TDateTime LastKnownDBVersion() const { return LastKnownVersion.AsDate; }
    void SetLastKnownDBVersion(TDateTime value);

    TGetDateVersionEvent OnCheckVersion;
    TScriptAppliedEventDate OnScriptApplied;
    TScriptErrorEventDate OnScriptError;

    void ReadCurrentVersion() override;
    void CheckVersion(const TVersion& version) override;
    std::unique_ptr<TErrorInfo> CreateErrorInfo(const std::string& error, const TVersion& from, const TVersion& to,
                                                const std::string& sql, int32_t line) override;
    void DoScriptError(TErrorInfo& info, TExceptionResolution& resolution) override;
    void DoScriptApplied(const TVersion& from, const TVersion& to, bool& verify) override;

protected:
    uint8_t VersionKind() const override { return vkDate; }
};

// The version as text: a date as YYYY-MM-DD, a number in decimal, a string as it is.
std::string VersionToString(const TVersion& version);
std::string FormatErrorInfo(const TErrorInfo& info);
// UTF-8 text of the Latin-1 range to Windows-1252 bytes.
std::string Cp1252(const std::string& utf8);

}  // namespace vorlak
