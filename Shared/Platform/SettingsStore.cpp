/*
 * Reads and writes the settings file format: optional "[name]" section headers, each followed by
 * lines of "name = type body" with type string, int32 or bytes. ParseSettings turns text into
 * TSettingsData, sections of typed values whose names are compared ASCII case-insensitively, and
 * rejects any malformed line with an ESettingsError naming the file and line. WriteSettings
 * produces text that ParseSettings reads back, and throws for names it could not. TSettingsStore
 * maps a key to one file in a directory: Read parses it and gives nullopt when the file is
 * missing, and Write replaces it whole through a temporary file and a rename.
 */
#include "Platform/SettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Foundation/Utilities.h"

namespace vorlak {

namespace {

// ASCII only: bytes above 0x7F pass unchanged, so SameName compares non-ASCII bytes exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Only space and tab count as blanks; any other control byte stays in the line and is refused
// where IsControl is checked.
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Tab (0x09) counts as a control byte here, so a tab inside a name is refused and a tab in a
// string value must be written as \x09.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A printable rendering of a line for error messages (the line may hold any bytes).
std::string Shown(std::string_view s) {
    // Keeps at most the first 80 bytes and writes each unprintable byte as \xNN, e.g. a newline
    // byte shows as "\x0A"; "..." marks a longer input.
    std::string out;
    const size_t limit = 80;
    for (size_t i = 0; i < s.size() && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    if (s.size() > limit) out += "...";
    return out;
}

// WriteSettings writes hexadecimal digits in lower case.
const char kHex[] = "0123456789abcdef";

// Each refused form would not read back the same: leading or trailing blanks are trimmed away, a
// leading '[', '#' or ';' makes the line a header or comment, and '=' would split the line at the
// wrong place.
bool ValidValueName(std::string_view name) {
    if (name.empty() || IsSpace(name.front()) || IsSpace(name.back())) return false;
    if (name.front() == '[' || name.front() == '#' || name.front() == ';') return false;
    for (char c : name)
        if (IsControl(static_cast<unsigned char>(c)) || c == '=') return false;
    return true;
}

// ']' is refused inside a name so that the parser and the writer agree on where a header ends.
bool ValidSectionName(std::string_view name) {
    if (name.empty() || IsSpace(name.front()) || IsSpace(name.back())) return false;
    for (char c : name)
        if (IsControl(static_cast<unsigned char>(c)) || c == ']') return false;
    return true;
}

std::string ErrorText(const std::string& file, size_t line, const std::string& what) {
    return file + ", line " + std::to_string(line) + ": " + what;
}

std::string ErrorText(const std::string& file, size_t line, const std::string& what, std::string_view text) {
    return ErrorText(file, line, what) + ": \"" + Shown(text) + "\"";
}

std::string SysError(const std::string& what, const std::string& file, int err) {
    return what + " " + file + ": " + strerror(err);
}

}  // namespace

// Equal length and equal bytes after ASCII lower-casing, e.g. "Debug" matches "DEBUG" but not
// "Debug ".
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

TSettingsValue TSettingsValue::MakeString(std::string name, std::string text) {
    TSettingsValue v;
    v.Name = std::move(name);
    v.Type = TSettingsType::String;
    v.Text = std::move(text);
    return v;
}

TSettingsValue TSettingsValue::MakeInt32(std::string name, int32_t number) {
    TSettingsValue v;
    v.Name = std::move(name);
    v.Type = TSettingsType::Int32;
    v.Number = number;
    return v;
}

TSettingsValue TSettingsValue::MakeBytes(std::string name, std::string bytes) {
    TSettingsValue v;
    v.Name = std::move(name);
    v.Type = TSettingsType::Bytes;
    v.Text = std::move(bytes);
    return v;
}

// A string counts a terminating zero byte: "abc" gives 4; int32 always 4; bytes their raw length.
size_t TSettingsValue::DataSize() const {
    switch (Type) {
    case TSettingsType::String: return Text.size() + 1;
    case TSettingsType::Int32: return 4;
    case TSettingsType::Bytes: return Text.size();
    }
    // Reached only for a Type outside the three enumerators.
    return 0;
}

TSettingsValue* TSettingsSection::Find(std::string_view name) {
    for (auto& v : Values)
        if (SameName(v.Name, name)) return &v;
    return nullptr;
}

// Shares the search with the non-const overload; the cast is only to reuse it, nothing is
// modified.
const TSettingsValue* TSettingsSection::Find(std::string_view name) const {
    return const_cast<TSettingsSection*>(this)->Find(name);
}

// A value with a matching name replaces the old one but keeps the old spelling: setting "port"
// over "Port" leaves the name "Port". Otherwise it is appended.
void TSettingsSection::Set(TSettingsValue value) {
    if (TSettingsValue* old = Find(value.Name)) {
        value.Name = old->Name;
        *old = std::move(value);
    } else {
        Values.push_back(std::move(value));
    }
}

// Removes the first match only; ParseSettings and Set keep names unique within a section.
bool TSettingsSection::Remove(std::string_view name) {
    for (auto it = Values.begin(); it != Values.end(); ++it)
        if (SameName(it->Name, name)) {
            Values.erase(it);
            return true;
        }
    return false;
}

TSettingsSection* TSettingsData::FindSection(std::string_view name) {
    for (auto& s : Sections)
        if (SameName(s.Name, name)) return &s;
    return nullptr;
}

const TSettingsSection* TSettingsData::FindSection(std::string_view name) const {
    return const_cast<TSettingsData*>(this)->FindSection(name);
}

// Returns the existing section when the name matches. The unnamed section goes to the front so its
// values are written before the first header. The returned reference lasts only until the next
// insertion, since the vector may reallocate.
TSettingsSection& TSettingsData::AddSection(std::string_view name) {
    if (TSettingsSection* s = FindSection(name)) return *s;
    TSettingsSection s;
    s.Name = std::string(name);
    if (name.empty()) {
        Sections.insert(Sections.begin(), std::move(s));
        return Sections.front();
    }
    Sections.push_back(std::move(s));
    return Sections.back();
}

TSettingsData ParseSettings(std::string_view text, const std::string& fileName) {
    TSettingsData data;
    TSettingsSection* current = nullptr;
    size_t lineNo = 0;
    size_t pos = 0;
    // A last line without '\n' is still parsed, and a final '\n' adds no empty line because the
    // loop ends when pos reaches the end.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        // A CRLF line end is accepted by dropping the one CR before the '\n'.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        // Lone CRs as line ends would make the whole file one comment line.
        if (raw.find('\r') != std::string_view::npos)
            throw ESettingsError(ErrorText(fileName, lineNo, "carriage return inside a line"));
        std::string_view line = Trim(raw);
        // Comments are whole lines only: a '#' after a value stays part of its body.
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;

        if (line.front() == '[') {
            if (line.back() != ']')
                throw ESettingsError(ErrorText(fileName, lineNo, "section header without ']'", raw));
            // "[Main]" gives "Main"; "[ Main ]" gives " Main ", which ValidSectionName refuses.
            std::string_view name = line.substr(1, line.size() - 2);
            if (!ValidSectionName(name))
                throw ESettingsError(ErrorText(fileName, lineNo, "invalid section name", raw));
            // Checked case-insensitively: "[main]" after "[Main]" is an error rather than a merge.
            if (data.FindSection(name))
                throw ESettingsError(ErrorText(fileName, lineNo, "section appears twice", raw));
            current = &data.AddSection(name);
            continue;
        }

        // Splits at the first '='; any later '=' belongs to the body.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            throw ESettingsError(ErrorText(fileName, lineNo, "line is neither a section nor a value"));
        std::string_view name = Trim(line.substr(0, eq));
        if (!ValidValueName(name))
            throw ESettingsError(ErrorText(fileName, lineNo, "invalid value name"));
        std::string_view rest = Trim(line.substr(eq + 1));
        // The type is the first run of non-blank bytes: "port = int32 5020" gives type "int32" and
        // body "5020".
        size_t sp = 0;
        while (sp < rest.size() && !IsSpace(rest[sp])) ++sp;
        std::string_view type = rest.substr(0, sp);
        std::string_view body = Trim(rest.substr(sp));

        // What an error shows of a value line: a string or bytes value may be
        // a password or a key, so only its name and type are shown (an
        // unknown type may be the value itself).
        const bool knownType = SameName(type, "string") || SameName(type, "bytes") || SameName(type, "int32");
        // For "Password = string ..." the error shows no secret; an unknown type shows only
        // "Password = ...".
        const std::string withheld =
            std::string(name) + " = " + (knownType ? std::string(type) + " ..." : std::string("..."));

        TSettingsValue value;
        value.Name = std::string(name);
        if (SameName(type, "string")) {
            value.Type = TSettingsType::String;
            if (body.size() < 2 || body.front() != '"' || body.back() != '"')
                throw ESettingsError(ErrorText(fileName, lineNo, "string value must stand in double quotes", withheld));
            std::string_view in = body.substr(1, body.size() - 2);
            for (size_t i = 0; i < in.size(); ++i) {
                char c = in[i];
                if (c == '"')
                    throw ESettingsError(ErrorText(fileName, lineNo, "unescaped '\"' in string value", withheld));
                if (IsControl(static_cast<unsigned char>(c)))
                    throw ESettingsError(ErrorText(fileName, lineNo, "control character in string value", withheld));
                if (c != '\\') {
                    value.Text += c;
                    continue;
                }
                if (i + 1 >= in.size())
                    throw ESettingsError(ErrorText(fileName, lineNo, "string value ends inside an escape", withheld));
                char e = in[++i];
                if (e == '"' || e == '\\') {
                    value.Text += e;
                } else if (e == 'x' && i + 2 < in.size() && HexDigitValue(in[i + 1]) >= 0 &&
                           HexDigitValue(in[i + 2]) >= 0) {
                    value.Text += char(HexDigitValue(in[i + 1]) * 16 + HexDigitValue(in[i + 2]));
                    i += 2;
                } else {
                    throw ESettingsError(ErrorText(fileName, lineNo, "invalid escape in string value", withheld));
                }
            }
        } else if (SameName(type, "int32")) {
            value.Type = TSettingsType::Int32;
            std::string_view digits = body;
            bool negative = false;
            if (!digits.empty() && digits.front() == '-') {
                negative = true;
                digits.remove_prefix(1);
            }
            // At most 10 digits keep n well inside int64, so the range test after the sign cannot
            // overflow: "-2147483648" is accepted, "2147483648" refused. A '+' sign is not
            // accepted.
            if (digits.empty() || digits.size() > 10)
                throw ESettingsError(ErrorText(fileName, lineNo, "invalid int32 value", raw));
            int64_t n = 0;
            for (char c : digits) {
                if (c < '0' || c > '9')
                    throw ESettingsError(ErrorText(fileName, lineNo, "invalid int32 value", raw));
                n = n * 10 + (c - '0');
            }
            if (negative) n = -n;
            if (n < INT32_MIN || n > INT32_MAX)
                throw ESettingsError(ErrorText(fileName, lineNo, "int32 value out of range", raw));
            value.Number = static_cast<int32_t>(n);
        } else if (SameName(type, "bytes")) {
            value.Type = TSettingsType::Bytes;
            // An empty body gives a zero-length value; each byte takes exactly two digits.
            if (body.size() % 2 != 0)
                throw ESettingsError(ErrorText(fileName, lineNo, "odd number of hexadecimal digits", withheld));
            for (size_t i = 0; i < body.size(); i += 2) {
                int hi = HexDigitValue(body[i]), lo = HexDigitValue(body[i + 1]);
                if (hi < 0 || lo < 0)
                    throw ESettingsError(ErrorText(fileName, lineNo, "invalid hexadecimal digit", withheld));
                value.Text += char(hi * 16 + lo);
            }
        } else {
            throw ESettingsError(ErrorText(fileName, lineNo, "unknown value type", withheld));
        }

        // Values before any header go to the unnamed section, created on first need; later headers
        // reset current.
        if (!current) current = &data.AddSection("");
        // Names are unique per section, case-insensitively: "Port" then "port" fails.
        if (current->Find(value.Name))
            throw ESettingsError(ErrorText(fileName, lineNo, "value appears twice", withheld));
        current->Values.push_back(std::move(value));
    }
    return data;
}

// Output order is the unnamed section's values, then each named section in vector order after a
// blank line and its header. A name the parser would refuse throws before anything is returned, so
// the written text always parses back.
std::string WriteSettings(const TSettingsData& data) {
    std::string out = "# Vorlak settings\n";
    auto writeValues = [&out](const TSettingsSection& s) {
        for (const auto& v : s.Values) {
            if (!ValidValueName(v.Name))
                throw ESettingsError("cannot store a value named \"" + Shown(v.Name) + "\"");
            out += v.Name;
            out += " = ";
            switch (v.Type) {
            case TSettingsType::String:
                out += "string \"";
                // Quote and backslash are escaped; every byte below 0x20 or from 0x7F up becomes
                // \xHH, so non-ASCII text survives as bytes and the line stays free of control
                // characters.
                for (char c : v.Text) {
                    unsigned char u = static_cast<unsigned char>(c);
                    if (c == '"' || c == '\\') {
                        out += '\\';
                        out += c;
                    } else if (u < 0x20 || u >= 0x7F) {
                        out += "\\x";
                        out += kHex[u >> 4];
                        out += kHex[u & 15];
                    } else {
                        out += c;
                    }
                }
                out += '"';
                break;
            case TSettingsType::Int32:
                out += "int32 " + std::to_string(v.Number);
                break;
            case TSettingsType::Bytes:
                out += "bytes ";
                for (char c : v.Text) {
                    unsigned char u = static_cast<unsigned char>(c);
                    out += kHex[u >> 4];
                    out += kHex[u & 15];
                }
                break;
            }
            out += '\n';
        }
    };
    // The unnamed section is written without a header because "[]" would be refused when read.
    if (const TSettingsSection* root = data.FindSection("")) writeValues(*root);
    for (const auto& s : data.Sections) {
        if (s.Name.empty()) continue;
        if (!ValidSectionName(s.Name))
            throw ESettingsError("cannot store a key named \"" + Shown(s.Name) + "\"");
        out += "\n[" + s.Name + "]\n";
        writeValues(s);
    }
    return out;
}

// VORLAK_CONFIG_DIR when set and non-empty, else /etc/vorlak.
std::string ConfigDir() {
    const char* env = getenv("VORLAK_CONFIG_DIR");
    if (env && *env) return env;
    return "/etc/vorlak";
}

// With the directory's set-group-ID bit, new files get the directory's group, so group read (0640)
// is granted; otherwise, or when stat fails, 0600.
unsigned NewPrivateFileMode(const std::string& dir) {
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && (st.st_mode & S_ISGID) ? 0640 : 0600;
}

// Uses the last component after '/' or '\\', lower-cases A-Z and maps every byte other than a-z,
// 0-9, '-' and '_' to '_': "Software\Vorlak\VorMon" gives "vormon.conf", "My Key" gives
// "my_key.conf". A key ending in a separator leaves an empty name and throws.
std::string SettingsFileNameForKey(std::string_view key) {
    size_t slash = key.find_last_of("\\/");
    std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
    std::string name;
    for (char c : last) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '_')
            name += c;
        else if (u >= 'A' && u <= 'Z')
            name += Lower(c);
        else
            name += '_';
    }
    if (name.empty() || name == "." || name == "..")
        throw ESettingsError("invalid settings key \"" + Shown(key) + "\"");
    return name + ".conf";
}

TSettingsStore::TSettingsStore(std::string key, std::string dir)
    : key_(std::move(key)), dir_(std::move(dir)) {
    fileName_ = dir_ + "/" + SettingsFileNameForKey(key_);
}

// Only a missing file (ENOENT) gives nullopt; every other open or read failure throws. EINTR is
// retried.
std::optional<TSettingsData> TSettingsStore::Read() const {
    int fd = open(fileName_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw ESettingsError(SysError("cannot read", fileName_, errno));
    }
    std::string text;
    const size_t limit = 1 << 20;  // a settings file is a few hundred bytes
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            throw ESettingsError(SysError("cannot read", fileName_, err));
        }
        if (n == 0) break;
        text.append(buf, size_t(n));
        // Checked after each append, so reading stops as soon as the total passes 1 MiB.
        if (text.size() > limit) {
            close(fd);
            throw ESettingsError("cannot read " + fileName_ + ": the file is larger than 1 MiB");
        }
    }
    close(fd);
    return ParseSettings(text, fileName_);
}

// The text is built first, so a name WriteSettings refuses throws before the disk is touched.
// mkdir creates only the last directory level.
void TSettingsStore::Write(const TSettingsData& data) const {
    std::string text = WriteSettings(data);
    if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
        throw ESettingsError(SysError("cannot create the directory", dir_, errno));

    // The temporary file lies in the same directory, so the rename replaces the file in one step:
    // a reader sees the old file or the new one whole.
    std::string temp = fileName_ + ".XXXXXX";
    int fd = mkstemp(temp.data());  // created with mode 0600
    if (fd < 0) throw ESettingsError(SysError("cannot write", fileName_, errno));
    auto fail = [&](const std::string& what) {
        int err = errno;
        close(fd);
        unlink(temp.c_str());
        throw ESettingsError(SysError(what, fileName_, err));
    };
    // The mode of a new file; a file replaced that was given to another group
    // keeps that group and its group read bit.
    mode_t mode = NewPrivateFileMode(dir_);
    // When the old file's group differs from the new file's and fchown succeeds, the mode becomes
    // 0600 plus the old group-read bit: an old 0640 file keeps its group and 0640. If fchown fails
    // the directory-based mode stands.
    struct stat old {}, own {};
    if (stat(fileName_.c_str(), &old) == 0 && fstat(fd, &own) == 0 && own.st_gid != old.st_gid &&
        fchown(fd, uid_t(-1), old.st_gid) == 0)
        mode = 0600 | (old.st_mode & 0040);
    // Set explicitly because mkstemp creates the file 0600 whatever the wanted mode.
    if (fchmod(fd, mode) != 0) fail("cannot write");
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        done += size_t(n);
    }
    // Data reaches the disk before the rename makes it the settings file.
    if (fsync(fd) != 0) fail("cannot write");
    if (close(fd) != 0) {
        int err = errno;
        unlink(temp.c_str());
        throw ESettingsError(SysError("cannot write", fileName_, err));
    }
    // On failure the temporary file is removed and the old file stays as it was.
    if (rename(temp.c_str(), fileName_.c_str()) != 0) {
        int err = errno;
        unlink(temp.c_str());
        throw ESettingsError(SysError("cannot replace", fileName_, err));
    }
    // Syncs the directory so the rename itself persists; failure here is ignored since the file is
    // already replaced.
    int dfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

// The directory must allow creating and renaming entries, and an existing file must be readable;
// the file's own write permission is not asked because Write replaces it through the directory.
bool TSettingsStore::Writable() const {
    return access(dir_.c_str(), W_OK | X_OK) == 0 &&
           (access(fileName_.c_str(), F_OK) != 0 || access(fileName_.c_str(), R_OK) == 0);
}

}  // namespace vorlak
