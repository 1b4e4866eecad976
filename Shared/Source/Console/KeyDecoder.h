// Turns the bytes a terminal sends for keys into the console layer's one-byte
// key codes: a character (8-bit code page) or 0 followed by an extended key's
// second byte (PC keyboard scan codes: 72 Up, 80 Down, 75 Left, 77 Right,
// 71 Home, 79 End, 73 PgUp, 81 PgDn, 82 Ins, 83 Del, 15 Shift+Tab, 59.. F1..).
//
// The decoder has no clock and no terminal: the reader feeds it the bytes it
// reads and tells it when the line has been quiet (Idle). Escape sequences are
// matched against the terminal's own key strings (terminfo) and against the
// common forms of xterm, the Linux console and rxvt, modifiers included.
// A lone Esc is reported only after EscDelay ms of quiet. Incomplete, overlong
// and unknown sequences, NUL, C1 bytes and invalid UTF-8 are dropped: they
// never come out as Esc or as typed characters. A typed character is 32..126
// or 128..254 (what the menu takes); the character whose code is 255 in the
// code page is dropped like one the code page lacks. A bracketed paste is delivered
// as typed characters (controls inside it dropped) once its end marker comes;
// a paste whose end marker does not come within PasteTimeout is dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace vorlak {

class TTermCaps;

class TKeyDecoder {
public:
    static constexpr uint32_t EscDelay = 50;       // ms of quiet after a lone ESC
    static constexpr uint32_t PasteTimeout = 1000;  // ms of quiet that abandon a paste
    static constexpr size_t MaxSequence = 32;       // longer escape sequences are dropped
    static constexpr size_t MaxPaste = 64 * 1024;   // characters kept of one paste

    // Extended key codes (the second byte).
    enum : uint16_t { kExt = 256 };

    TKeyDecoder();

    // Adds the key strings of a terminal type from terminfo (nullptr: $TERM).
    // Returns false when the terminal type is unknown (the built-in forms still work).
    bool LoadTerminfo(const char* term);
    // The same from an entry already loaded; false when caps holds none.
    bool LoadTerminfo(const TTermCaps& caps);
    // Adds one key string: code < 256 is a character, 256 + n an extended key.
    void AddSequence(const std::string& bytes, uint16_t code);
    // The byte the terminal's Backspace key sends (0x7F or 0x08); the other of
    // the two is read as Ctrl+Backspace (127).
    void SetBackspace(uint8_t byte) { backspace_ = byte; }

    void Feed(const char* data, size_t size);
    void Feed(const std::string& s) { Feed(s.data(), s.size()); }
    // The line has been quiet for ms: completes or drops what is pending.
    void Idle(uint32_t ms);

    // True when an incomplete sequence waits (the reader should wait at most
    // EscDelay for more bytes, then call Idle).
    bool Waiting() const { return state_ != State::Ground; }
    bool InPaste() const { return state_ == State::Paste; }

    bool HasKey() const { return !out_.empty(); }
    // Next code; 0 when none.
    uint8_t NextKey();
    // All codes ready so far.
    std::string TakeAll();

private:
    enum class State { Ground, Esc, Csi, Ss3, LinuxF, Utf8, Overlong, Paste };
    void Byte(uint8_t b);
    void Ground(uint8_t b);
    void PasteByte(uint8_t b);
    void Resolve();  // seq_ is a complete sequence
    void Emit(uint16_t code);
    void EmitChar(uint8_t c) { out_.push_back(c); }
    void Reset() {
        state_ = State::Ground;
        seq_.clear();
    }
    bool Utf8Char(const std::string& bytes, uint8_t& ansi) const;

    State state_ = State::Ground;
    std::string seq_;               // the sequence (or UTF-8 character) being read
    size_t utf8Need_ = 0;
    std::string paste_;             // decoded characters of the paste so far
    std::string pasteEsc_;          // a possible end marker inside the paste
    std::string pasteUtf8_;         // an incomplete UTF-8 character inside the paste
    std::map<std::string, uint16_t> known_;
    uint8_t backspace_ = 0x7F;
    std::deque<uint8_t> out_;
};

}  // namespace vorlak
