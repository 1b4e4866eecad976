/*
 * Parses the core's configuration text into named sections of trimmed lines, and writes those
 * sections back out. LoadFromStream reads the rest of a stream as text. LoadFromText cuts that
 * text at a NUL, splits it into lines and hands them to SetStrings, which replaces every section.
 * AddSection and Find match section names without case, so a repeated header adds to the earlier
 * section. SaveToStrings and SaveToStream emit each section as its header, its lines and an empty
 * line.
 */
#include "CoreClient/IniFile.h"

#include <strings.h>

namespace vorlak {

namespace {
// Every control character and the space count as blank, so tabs and stray CR bytes are trimmed
// too.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// Lengths are compared first, then that many bytes without case: "Main" matches "MAIN" but not
// "Mains".
bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::vector<std::string>& TIniFile::AddSection(const std::string& name, int index) {
    for (auto& s : sections_)
        if (SameText(s.Name, name)) return s.Lines;
    Section section{name, {}};
    // An existing section was already returned above and ignores index; an index past the end
    // appends, like a negative one.
    if (index < 0 || size_t(index) >= sections_.size()) {
        sections_.push_back(std::move(section));
        return sections_.back().Lines;
    }
    return sections_.insert(sections_.begin() + index, std::move(section))->Lines;
}

const std::vector<std::string>* TIniFile::Find(const std::string& name) const {
    for (auto& s : sections_)
        if (SameText(s.Name, name)) return &s.Lines;
    return nullptr;
}

void TIniFile::SetStrings(const std::vector<std::string>& lines) {
    Clear();
    std::string current;  // name of the current section
    bool haveSection = false;
    for (const std::string& raw : lines) {
        std::string line = Trim(raw);
        // Empty lines and ';' comments are dropped, so a save does not reproduce them.
        if (line.empty() || line[0] == ';') continue;
        // The name inside the brackets is trimmed again, so "[ Main ]" names section "Main".
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            current = Trim(std::string_view(line).substr(1, line.size() - 2));
            AddSection(current);
            haveSection = true;
            continue;
        }
        // Lines before the first header belong to no section and are dropped.
        if (!haveSection) continue;
        std::vector<std::string>& target = AddSection(current);
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            target.push_back(Trim(std::string_view(line).substr(0, eq)) + "=" + Trim(std::string_view(line).substr(eq + 1)));
        else
            target.push_back(line);
    }
}

void TIniFile::LoadFromText(std::string_view text) {
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            // A CR LF pair ends one line, not two; a lone CR or LF also ends a line.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    // A last line without a break is kept; text ending in a break adds no empty line.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    SetStrings(lines);
}

void TIniFile::LoadFromStream(TStream& stream) {
    // Only the bytes from the current position are read, and the text is cut to the count Read
    // returned.
    int64_t left = stream.Size() - stream.Position();
    std::string text;
    if (left > 0) {
        text.resize(size_t(left));
        text.resize(size_t(stream.Read(text.data(), int32_t(left))));
    }
    LoadFromText(text);
}

void TIniFile::SaveToStrings(std::vector<std::string>& lines) const {
    for (const auto& s : sections_) {
        lines.push_back("[" + s.Name + "]");
        lines.insert(lines.end(), s.Lines.begin(), s.Lines.end());
        lines.emplace_back();
    }
}

void TIniFile::SaveToStream(TStream& stream) const {
    std::vector<std::string> lines;
    SaveToStrings(lines);
    std::string text;
    for (const auto& l : lines) {
        text += l;
        text += "\r\n";
    }
    if (!text.empty()) stream.Write(text.data(), int32_t(text.size()));
}

}  // namespace vorlak
