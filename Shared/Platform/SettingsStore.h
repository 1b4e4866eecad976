// The settings store: the program's typed settings kept in one text file per
// program key, in the configuration directory (default /etc/vorlak; the
// environment variable VORLAK_CONFIG_DIR overrides it).
//
// A program key such as "Software\Vorlak\PanicAlarm" is kept in the file
// "<config dir>/panicalarm.conf" (its last part, lower case). The file holds
// the values of the key itself, then one section per subkey:
//
//   # Vorlak settings
//   Version = int32 1
//
//   [General]
//   Core service address = string "127.0.0.1"
//   Core service port = int32 4701
//   Core service password = bytes 5650523101...
//
// Values are typed: string (8-bit text in double quotes; '"', '\' and bytes
// outside 0x20..0x7E are written as \" \\ \xNN), int32 (signed decimal) and
// bytes (hexadecimal digits, two per byte). Names of values and subkeys are
// compared without regard to case and keep the spelling they were written
// with. Blank lines and lines beginning with '#' or ';' are comments.
//
// A missing file means "nothing stored"; a file that cannot be read or parsed
// is an error (ESettingsError names the file and the line; of a value line it
// shows the name and type, of a string or bytes value never the text, which
// may be a password or a key) and is never overwritten. Writes are atomic: a temporary file in the same directory
// (mode 0600), fsync, rename over the old file, fsync of the directory.
//
// Sharing with the service user: a file written into a directory with the
// set-group-ID bit (as INSTALL leaves the configuration directory) gets mode
// 0640, so the directory's group can read it; a file that replaces one given
// to another group keeps that group and its group read bit. Nobody else ever
// reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Utilities.h"

namespace vorlak {

class ESettingsError : public Exception {
public:
    using Exception::Exception;
};

enum class TSettingsType : uint8_t { String, Int32, Bytes };

struct TSettingsValue {
    std::string Name;
    TSettingsType Type = TSettingsType::String;
    std::string Text;          // String: the text; Bytes: the raw bytes
    int32_t Number = 0;        // Int32

    static TSettingsValue MakeString(std::string name, std::string text);
    static TSettingsValue MakeInt32(std::string name, int32_t number);
    static TSettingsValue MakeBytes(std::string name, std::string bytes);
    // The size the value's data takes (a string counts its terminating zero).
    size_t DataSize() const;
    bool operator==(const TSettingsValue&) const = default;
};

// One key: its values in the order they were read or added.
struct TSettingsSection {
    std::string Name;  // path below the program key; "" for the key itself
    std::vector<TSettingsValue> Values;

    TSettingsValue* Find(std::string_view name);
    const TSettingsValue* Find(std::string_view name) const;
    // Replaces the value of that name (keeping its position and spelling) or appends it.
    void Set(TSettingsValue value);
    bool Remove(std::string_view name);
    bool operator==(const TSettingsSection&) const = default;
};

// The whole contents of one settings file.
struct TSettingsData {
    std::vector<TSettingsSection> Sections;  // the key's own section, when present, comes first

    TSettingsSection* FindSection(std::string_view name);
    const TSettingsSection* FindSection(std::string_view name) const;
    TSettingsSection& AddSection(std::string_view name);  // returns the existing one when present
    bool operator==(const TSettingsData&) const = default;
};

bool SameName(std::string_view a, std::string_view b);

// Parses a settings text; fileName only goes into error messages.
TSettingsData ParseSettings(std::string_view text, const std::string& fileName);
// Writes the text form. A name that cannot be written (empty, with a control
// character, '=' or leading/trailing spaces; a section name with ']') raises ESettingsError.
std::string WriteSettings(const TSettingsData& data);

// The configuration directory: $VORLAK_CONFIG_DIR or /etc/vorlak.
std::string ConfigDir();
// The mode of a new settings or key file in dir: 0600, or 0640 when dir
// has the set-group-ID bit.
unsigned NewPrivateFileMode(const std::string& dir);

// One program key's file.
class TSettingsStore {
public:
    // key: the program key, e.g. "Software\Vorlak\PanicAlarm".
    explicit TSettingsStore(std::string key, std::string dir = ConfigDir());

    const std::string& Key() const { return key_; }
    const std::string& FileName() const { return fileName_; }

    // Reads the file. Returns nothing when it does not exist; raises
    // ESettingsError when it cannot be read or parsed.
    std::optional<TSettingsData> Read() const;
    // Writes the whole file atomically (creating the directory with mode 0700
    // when it is missing). Raises ESettingsError on failure; the old file is
    // then unchanged.
    void Write(const TSettingsData& data) const;
    // True when the file could be replaced by this process (directory writable).
    bool Writable() const;

private:
    std::string key_;
    std::string dir_;
    std::string fileName_;
};

// The file name a program key is kept in (without the directory).
std::string SettingsFileNameForKey(std::string_view key);

}  // namespace vorlak
