/*
 * Supplies the message texts, version formatting and conversion, and the stored-form reading and
 * writing of the update component. TTranslation fills its nine language texts from fixed tables,
 * turned from UTF-8 into single bytes by Cp1252, and FormatErrorInfo fills the full error text
 * through FillFormat. TCustomDBUpdate hooks the script runner's statement and error callbacks: it
 * reports progress, and it builds an error record through the subclass's CreateErrorInfo before
 * handing it to DoScriptError. CompareDBVersion first has the subclass read the current version,
 * then compares it with LastKnownVersion. TDBUpdateDate asks OnCheckVersion for the date and
 * passes errors and applied scripts on to its date-typed callbacks.
 */
#include "Database/DBUpdate.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "Foundation/BaseProtocol.h"
#include "Foundation/Debug.h"

namespace vorlak {

// Decodes one UTF-8 sequence at a time. An ASCII byte is copied, and a two-byte sequence is kept
// when its code point fits one byte; anything else becomes '?'. For example, "é" (C3 A9) gives
// (0x03 << 6) | 0x29 = 0xE9, one byte. A three-byte "€" (E2 82 AC) fails the two-byte test and
// becomes a single '?', because the skip loop passes over its continuation bytes.
std::string Cp1252(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            // A two-byte sequence can decode up to 0x7FF, but only code points up to 0xFF fit in
            // one output byte.
            out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
            i += 2;
        } else {
            out.push_back('?');
            ++i;
            while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

namespace {

// Fills %s and %d of a stored (possibly customized) text in order with the
// given texts; anything else is copied, so a malformed text cannot do harm.
std::string FillFormat(const std::string& fmt, const std::vector<std::string>& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        // A '%' that is the last character fails this test and is copied as it is.
        if (fmt[i] == '%' && i + 1 < fmt.size()) {
            char k = fmt[i + 1];
            // "%%" gives a single '%'.
            if (k == '%') {
                out.push_back('%');
                ++i;
                continue;
            }
            // A placeholder beyond the number of given texts is copied unchanged. An argument is
            // inserted raw, so a '%' inside it is never read as a placeholder.
            if ((k == 's' || k == 'd') && next < args.size()) {
                out += args[next++];
                ++i;
                continue;
            }
        }
        out.push_back(fmt[i]);
    }
    return out;
}

// Nine texts, in the order of the fields SetLanguage assigns. The last is the full error text,
// with eight placeholders that FormatErrorInfo fills in order.
struct LanguageTexts {
    const char* texts[9];
};

const LanguageTexts kEnglish = {{
    "Updates applied!",
    "Database is up to date!",
    "The following conditions prevent updating the database:",
    "Current user is not allowed to update the database!",
    "Do not have exclusive access to database!",
    "User aborted!",
    "This client is too old!",
    "This user can not shutdown the database!",
    "The update script from version \"%s\" to version \"%s\" failed on line %d while trying to execute the "
    "following SQL: %s%s%sThe error message returned is: %s%s",
}};
const LanguageTexts kEstonian = {{
    "Uuendused paigaldatud!",
    "Andmebaas on värske!",
    "Andmebaasi uuendamist takistavad järgnevad probleemid:",
    "Sellel kasutajal puuduvad õigused andmebaasi struktuuri muutmiseks!",
    "Andmebaasi uuendamiseks ei tohi teisi ühendusi olla!",
    "Uuendamine katkestatud!",
    "See klient on liiga vana!",
    "Sellel kasutajal puudub õigeus andmebaasi peatamiseks!",
    "Uuendusel versioonist \"%s\" versioonile \"%s\" ilmnes viga skripti real %d kus prooviti käivitada järgnevat "
    "SQL lauset: %s%s%sVeateade: %s%s",
}};
const LanguageTexts kSpanish = {{
    "Actualizaciones aplicadas!",
    "La base de datos está actualizada!",
    "Las siguientes condiciones impiden la actualización de la base de datos:",
    "El usuario actual no tiene permisos para actualizar la base de datos!",
    "No tienes permisos exclusivos para acceder a la base de datos!",
    "Actualización abortada!",
    "Este cliente es demasiado viejo!",
    "Este usuario no puede detener la base de datos!",
    "El script de actualización de la versión \"%s\" a la versión \"%s\" falló en la linea %d mientras se "
    "ejecutaba el siguiente SQL: %s%s%sEl error devuelto es: %s%s",
}};

// Tries each pattern in turn and takes the first one that consumes the whole text; trailing
// characters make a pattern fail. tm counts years from 1900 and months from 0, hence the + 1900
// and + 1.
bool ParseDate(const std::string& text, TDateTime& out) {
    static const char* formats[] = {"%Y-%m-%d", "%Y.%m.%d", "%d.%m.%Y", "%m/%d/%Y", "%Y/%m/%d"};
    for (const char* f : formats) {
        std::tm tm{};
        const char* end = ::strptime(text.c_str(), f, &tm);
        if (end && *end == '\0') {
            out = EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- translation ---------------------------------------------------------------

TTranslation::TTranslation() {
    ErrDBNotAssigned = "Database not assigned!";
    ErrDBNotOpen = "Database not open!";
    ErrActiveTransactions = "Database has active transactions!";
    ErrNoUpdateFound = "No update found for version \"%s\"!";
    ErrIncompatibleVersion = "Incompatible version \"%s\" specified!";
    ErrCompareVersions = "Incorrect or missing implementation of OnCompareVersions!";
    // language_ starts as trCustomized, so this call differs from it and loads the English table.
    SetLanguage(trEnglish);
}

void TTranslation::SetLanguage(TLanguage value) {
    // Setting the current language again does nothing, so texts that were customized are not
    // overwritten.
    if (value == language_) return;
    // trCustomized, or any value without a table, leaves the nine texts as they are and only
    // changes the language; TextsStored then reports them as stored.
    const LanguageTexts* t = value == trEnglish ? &kEnglish : value == trEstonian ? &kEstonian
                             : value == trSpanish ? &kSpanish : nullptr;
    if (t) {
        std::string* fields[9] = {&MsgUpdatesApplied, &MsgDBIsCurrent, &ErrIntro, &ErrUserNotAllowed, &ErrNotExclusive,
                                  &ErrUserAbort, &ErrDBMoreRecent, &ErrShutdown, &ErrFullMessage};
        // The table texts are UTF-8 in the source; each is converted to single-byte text as it is
        // stored.
        for (int i = 0; i < 9; ++i) *fields[i] = Cp1252(t->texts[i]);
    }
    language_ = value;
}

// ---- versions ------------------------------------------------------------------

std::string VersionToString(const TVersion& v) {
    switch (v.Kind) {
        case vkDate: {
            int y, m, d, hh, mm, ss, ms;
            // Only the date part is shown; the time of day is dropped.
            DecodeDateTime(v.AsDate, y, m, d, hh, mm, ss, ms);
            return Format("%04d-%02d-%02d", y, m, d);
        }
        case vkInteger: return std::to_string(v.AsInteger);
        default: return v.AsString;
    }
}

std::string FormatErrorInfo(const TErrorInfo& info) {
    const std::string crlf2 = "\r\n\r\n";
    // Uses the component's full-message text, which may be customized. An error with no component
    // falls back to the English table text.
    const std::string& fmt = info.Component ? info.Component->Translation.ErrFullMessage : kEnglish.texts[8];
    // Eight arguments for the eight placeholders: from, to, line, a blank-line pair, SQL, a pair,
    // error message, and a pair.
    return FillFormat(fmt, {VersionToString(info.FromVersion), VersionToString(info.ToVersion),
                            std::to_string(info.Line), crlf2, info.SQL, crlf2, info.ErrorMessage, crlf2});
}

// ---- TCustomDBUpdate -----------------------------------------------------------

TCustomDBUpdate::TCustomDBUpdate() {
    SetTerminator(";");
    // Every statement that completes reports its line index as progress.
    OnStatement = [this](TCustomScript&, TFIBParseKind, const std::string&, int32_t line) { ReportProgress(line); };
    // Database errors of the runner go through ScriptError, so the subclass's callback can choose
    // the resolution.
    OnExecuteError = [this](TCustomScript&, const std::string& error, const std::string& sql, int32_t line,
                            TExceptionResolution& r) { ScriptError(error, sql, line, r); };
}

TCustomDBUpdate::~TCustomDBUpdate() = default;

void TCustomDBUpdate::Notify(const std::string& text, const std::string& caption, int kind) {
    // Without a handler, the notice goes to the debug output as "caption: text".
    if (OnMessageBox) OnMessageBox(text, caption, kind);
    else DebugOut(caption + ": " + text);
}

int8_t TCustomDBUpdate::CompareDBVersion() {
    ReadCurrentVersion();
    // Returns 0 when the two match, -1 when the database version is later than the last known one,
    // 1 when it is earlier, and -2 when they cannot be compared.
    return CompareVersions(LastKnownVersion, CurrentVersion);
}

int8_t TCustomDBUpdate::CompareVersions(const TVersion& lastKnown, const TVersion& current) {
    // A kind mismatch, or the string kind (the default case), gives -2.
    if (lastKnown.Kind != current.Kind) return -2;
    switch (lastKnown.Kind) {
        case vkDate:
            // Dates compare by day only, so 45000.2 and 45000.9 both truncate to 45000 and count
            // as equal. Otherwise the full values decide the sign.
            if (std::trunc(lastKnown.AsDate) == std::trunc(current.AsDate)) return 0;
            return lastKnown.AsDate < current.AsDate ? -1 : 1;
        case vkInteger:
            if (lastKnown.AsInteger == current.AsInteger) return 0;
            return lastKnown.AsInteger < current.AsInteger ? -1 : 1;
        default:
            return -2;
    }
}

void TCustomDBUpdate::ReportProgress(int32_t lineIndex) {
    if (!OnScriptProgress) return;
    int32_t total = 0;
    // An out-of-range CurrentScript reports a total of 0 instead of reading outside the list.
    if (CurrentScript >= 0 && CurrentScript < static_cast<int32_t>(UpdateScripts.size()))
        total = static_cast<int32_t>(UpdateScripts[CurrentScript]->SQL.size());
    OnScriptProgress(lineIndex, total);
}

void TCustomDBUpdate::ScriptError(const std::string& error, const std::string& sql, int32_t line,
                                  TExceptionResolution& r) {
    TVersion from, to;
    // When CurrentScript names no script, the versions stay empty ones of the component's kind.
    from.Kind = to.Kind = VersionKind();
    if (CurrentScript >= 0 && CurrentScript < static_cast<int32_t>(UpdateScripts.size())) {
        from = UpdateScripts[CurrentScript]->FromVersion;
        to = UpdateScripts[CurrentScript]->ToVersion;
    }
    std::unique_ptr<TErrorInfo> info = CreateErrorInfo(error, from, to, sql, line);
    DoScriptError(*info, r);
}

TVersion TCustomDBUpdate::VersionFromText(const std::string& text) const {
    TVersion v;
    v.Kind = VersionKind();
    switch (v.Kind) {
        case vkDate:
            if (!ParseDate(text, v.AsDate)) throw Exception("Error converting \"" + text + "\" to date");
            break;
        case vkInteger: {
            char* end = nullptr;
            // The integer must be the whole text, in decimal and within int32: "" and "12a" throw,
            // and so does 3000000000.
            long n = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || n < INT32_MIN || n > INT32_MAX)
                throw Exception("'" + text + "' is not a valid integer value");
            v.AsInteger = static_cast<int32_t>(n);
            break;
        }
        default:
            v.AsString = text;
    }
    return v;
}

// Writes the new form: a -1 marker, the script count, then for each script both versions in all
// three forms, followed by its SQL lines joined with CRLF as a length-prefixed byte block.
void TCustomDBUpdate::WriteScripts(TBufferProtocol& out) const {
    try {
        out.WriteInteger(-1);
        out.WriteInteger(static_cast<int32_t>(UpdateScripts.size()));
        for (const auto& s : UpdateScripts) {
            for (const TVersion* v : {&s->FromVersion, &s->ToVersion}) {
                out.WriteString(v->AsString);
                out.WriteInteger(v->AsInteger);
                out.WriteDouble(v->AsDate);
            }
            std::string text;
            for (const auto& line : s->SQL) text += line + "\r\n";
            out.WriteInteger(static_cast<int32_t>(text.size()));
            out.WriteBytes(text);
        }
    } catch (const std::exception& e) {
        // Errors are reported as a warning, not raised; whatever was written before the error
        // stays in the output.
        const_cast<TCustomDBUpdate*>(this)->Notify(e.what(), "DBUpdate", 1);
    }
}

// A negative first integer marks the form WriteScripts writes. A non-negative one is the old form,
// which begins with the count and gives each version as text.
void TCustomDBUpdate::ReadScripts(TBufferProtocol& in) {
    auto readSQL = [&](TUpdateScript& s) {
        int32_t len = in.ReadInteger();
        if (len > 0) {
            // A length larger than the bytes left throws before any read or allocation.
            if (len > in.Remaining()) throw Exception("Attempt to read beyond end of buffer!");
            s.SQL = TFIBSQLParser::SplitLines(in.ReadBytes(len));
        }
    };
    const int32_t start = in.Position();
    const int32_t mark = in.ReadInteger();
    if (mark < 0) {
        const int32_t count = in.ReadInteger();
        // each script needs at least 2 x 16 + 4 bytes: a count beyond that is refused, not allocated
        if (count < 0 || count > in.Remaining() / 36 + 1) throw Exception("Invalid script count");
        // Scripts are appended until the list holds count entries, so entries already in the list
        // count toward it.
        while (static_cast<int32_t>(UpdateScripts.size()) < count) {
            auto s = std::make_unique<TUpdateScript>();
            for (TVersion* v : {&s->FromVersion, &s->ToVersion}) {
                v->AsString = in.ReadString();
                v->AsInteger = in.ReadInteger();
                v->AsDate = in.ReadDouble();
                // The kind comes from the component class, not from the stream.
                v->Kind = VersionKind();
            }
            readSQL(*s);
            UpdateScripts.push_back(std::move(s));
        }
        return;
    }
    try {
        // The old form has no marker, so reading starts over and takes the first integer as the
        // count.
        in.SetPosition(start);
        const int32_t count = in.ReadInteger();
        while (static_cast<int32_t>(UpdateScripts.size()) < count) {
            auto s = std::make_unique<TUpdateScript>();
            s->FromVersion = VersionFromText(in.ReadString());
            s->ToVersion = VersionFromText(in.ReadString());
            readSQL(*s);
            UpdateScripts.push_back(std::move(s));
        }
        Notify("Stream was in old format but was upgraded successfully!", "DBUpdate", 0);
    } catch (const std::exception& e) {
        // A failed conversion is reported as a warning, not raised; scripts read before the
        // failure stay in the list.
        Notify(std::string("Stream is in old format. Converting to new format failed: ") + e.what(), "DBUpdate", 1);
    }
}

// ---- TDBUpdateDate ------------------------------------------------------------

void TDBUpdateDate::SetLastKnownDBVersion(TDateTime value) {
    // While loading, the value is taken even when it is equal, so that Kind is set to vkDate as
    // well.
    if (Loading || value != LastKnownVersion.AsDate) {
        LastKnownVersion.AsDate = value;
        LastKnownVersion.Kind = vkDate;
    }
}

void TDBUpdateDate::ReadCurrentVersion() {
    CurrentVersion.AsDate = 0;
    CurrentVersion.Kind = vkDate;
    if (!OnCheckVersion) throw Exception("OnGetVersion event not assigned!");
    OnCheckVersion(CurrentVersion.AsDate);
    // A date of 0, whether returned by the callback or left untouched, counts as not assigned.
    if (CurrentVersion.AsDate == 0) throw Exception("CurrentVersion not assigned!");
}

void TDBUpdateDate::CheckVersion(const TVersion& version) {
    // In design mode, no version is tested.
    if (Designing) return;
    if (version.AsDate == 0) throw Exception(Translation.ErrCompareVersions);
}

std::unique_ptr<TErrorInfo> TDBUpdateDate::CreateErrorInfo(const std::string& error, const TVersion& from,
                                                          const TVersion& to, const std::string& sql, int32_t line) {
    // Makes a TDateErrorInfo so that DoScriptError can treat the record as one.
    auto info = std::make_unique<TDateErrorInfo>();
    info->FromVersion = from;
    info->ToVersion = to;
    info->Component = this;
    info->ErrorMessage = error;
    info->Line = line;
    info->SQL = sql;
    return info;
}

void TDBUpdateDate::DoScriptError(TErrorInfo& info, TExceptionResolution& resolution) {
    // The cast holds because ScriptError passes the record made by this class's CreateErrorInfo.
    if (OnScriptError) OnScriptError(static_cast<TDateErrorInfo&>(info), resolution);
}

void TDBUpdateDate::DoScriptApplied(const TVersion& from, const TVersion& to, bool& verify) {
    if (OnScriptApplied) OnScriptApplied(from.AsDate, to.AsDate, verify);
}

}  // namespace vorlak
