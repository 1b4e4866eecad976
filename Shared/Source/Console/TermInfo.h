// The few terminfo look-ups the console layer needs, kept in one place
// (the terminfo header defines macros with common names).
#pragma once

#include <string>
#include <vector>

namespace vorlak {

// One terminal type's entry, kept loaded while the console uses it, so that
// capabilities go out through terminfo's own output routine (tputs): padding
// marks such as "$<5>" become what the terminal needs (usually nothing).
// Used by the menu's thread only.
class TTermCaps {
public:
    TTermCaps() = default;
    ~TTermCaps();
    TTermCaps(const TTermCaps&) = delete;
    TTermCaps& operator=(const TTermCaps&) = delete;

    // Loads the entry of a terminal type (nullptr: $TERM); false when unknown.
    bool Load(const char* term);
    bool Loaded() const { return term_ != nullptr; }

    // A string capability as stored ("" when absent).
    std::string Raw(const char* name) const;
    int Number(const char* name) const;  // -1 when absent
    bool Flag(const char* name) const;   // also extended flags such as "XT"

    // A capability ready to write: parameters filled in, padding handled.
    // An empty capability gives "".
    std::string Out(const std::string& cap) const;
    std::string Out(const std::string& cap, int a, int b = 0) const;

private:
    void* term_ = nullptr;  // the loaded entry (TERMINAL*)
};

}  // namespace vorlak
