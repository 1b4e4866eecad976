// The configuration text the core hands a service at login: INI sections of
// trimmed lines, kept in memory (never a file on disk).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Foundation/UtilityStream.h"

namespace vorlak {

class TIniFile {
public:
    struct Section {
        std::string Name;
        std::vector<std::string> Lines;  // "key=value" or a line without "="
    };

    void Clear() { sections_.clear(); }
    // The lines of the named section (names compared without case); a new
    // section is inserted at index, or appended when index is negative.
    std::vector<std::string>& AddSection(const std::string& name, int index = -1);
    bool GetCaseSensitive() const { return false; }
    // Replaces the whole content by the parse of the given lines.
    void SetStrings(const std::vector<std::string>& lines);
    // Reads the stream from its position to the end as text (a NUL ends it).
    void LoadFromStream(TStream& stream);
    void LoadFromText(std::string_view text);

    // Writes the sections out: "[name]", the stored lines, an empty line.
    void SaveToStrings(std::vector<std::string>& lines) const;
    // The same lines, each followed by CR LF, at the stream's position.
    void SaveToStream(TStream& stream) const;

    const std::vector<Section>& Sections() const { return sections_; }
    // Lines of a section, or nullptr when there is none.
    const std::vector<std::string>* Find(const std::string& name) const;

private:
    std::vector<Section> sections_;
};

}  // namespace vorlak
