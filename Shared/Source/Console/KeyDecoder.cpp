#include "Console/KeyDecoder.h"


#include <cstring>
#include <iterator>
#include <vector>

#include "Console/TermInfo.h"
#include "Foundation/CodePage.h"

namespace vorlak {

namespace {

// Extended codes of the keys with escape sequences: alone, Shift, Ctrl, Alt.
struct TExtKey {
    uint8_t Alone, Shift, Ctrl, Alt;
};
const TExtKey kUp{72, 72, 141, 152}, kDown{80, 80, 145, 160}, kLeft{75, 75, 115, 155}, kRight{77, 77, 116, 157},
    kHome{71, 71, 119, 151}, kEnd{79, 79, 117, 159}, kPgUp{73, 73, 132, 153}, kPgDn{81, 81, 118, 161},
    kIns{82, 82, 146, 162}, kDel{83, 83, 147, 163};

TExtKey FKey(int n) {  // n = 1..12
    if (n <= 10) return TExtKey{uint8_t(58 + n), uint8_t(83 + n), uint8_t(93 + n), uint8_t(103 + n)};
    if (n == 11) return TExtKey{133, 135, 137, 139};
    return TExtKey{134, 136, 138, 140};
}

// xterm's modifier parameter: 1 + (1 Shift, 2 Alt, 4 Ctrl). Alt wins over
// Ctrl, Ctrl over Shift, as on the PC keyboard.
uint16_t WithModifier(const TExtKey& k, int mod) {
    int bits = mod > 1 ? mod - 1 : 0;
    if (bits & 2) return TKeyDecoder::kExt + k.Alt;
    if (bits & 4) return TKeyDecoder::kExt + k.Ctrl;
    if (bits & 1) return TKeyDecoder::kExt + k.Shift;
    return TKeyDecoder::kExt + k.Alone;
}

// Alt+letter scan codes, a..z.
const uint8_t kAltLetter[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

bool TildeKey(int n, TExtKey& k) {
    switch (n) {
    case 1: case 7: k = kHome; return true;
    case 2: k = kIns; return true;
    case 3: k = kDel; return true;
    case 4: case 8: k = kEnd; return true;
    case 5: k = kPgUp; return true;
    case 6: k = kPgDn; return true;
    case 11: case 12: case 13: case 14: case 15: k = FKey(n - 10); return true;
    case 17: case 18: case 19: case 20: case 21: k = FKey(n - 11); return true;
    case 23: case 24: k = FKey(n - 12); return true;
    }
    return false;
}

bool LetterKey(char c, TExtKey& k) {
    switch (c) {
    case 'A': k = kUp; return true;
    case 'B': k = kDown; return true;
    case 'C': k = kRight; return true;
    case 'D': k = kLeft; return true;
    case 'H': k = kHome; return true;
    case 'F': k = kEnd; return true;
    case 'P': k = FKey(1); return true;
    case 'Q': k = FKey(2); return true;
    case 'R': k = FKey(3); return true;
    case 'S': k = FKey(4); return true;
    }
    return false;
}

// Splits "a;b" into numbers; false when there is anything else.
bool Params(const std::string& s, int& a, int& b, int& count) {
    a = b = 0;
    count = 0;
    if (s.empty()) return true;
    int* cur = &a;
    count = 1;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            if (*cur > 1000) return false;
            *cur = *cur * 10 + (c - '0');
        } else if (c == ';' && count == 1) {
            cur = &b;
            count = 2;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

TKeyDecoder::TKeyDecoder() {
    // Forms that do not follow the xterm pattern handled in Resolve.
    for (int i = 0; i < 5; ++i) AddSequence(std::string("\x1b[[") + char('A' + i), kExt + FKey(i + 1).Alone);  // Linux console
    AddSequence("\x1b[a", kExt + kUp.Shift);  // rxvt Shift+arrows
    AddSequence("\x1b[b", kExt + kDown.Shift);
    AddSequence("\x1b[c", kExt + kRight.Shift);
    AddSequence("\x1b[d", kExt + kLeft.Shift);
    AddSequence("\x1bOa", kExt + kUp.Ctrl);  // rxvt Ctrl+arrows
    AddSequence("\x1bOb", kExt + kDown.Ctrl);
    AddSequence("\x1bOc", kExt + kRight.Ctrl);
    AddSequence("\x1bOd", kExt + kLeft.Ctrl);
    AddSequence("\x1bOM", 13);  // keypad Enter in application mode
    AddSequence("\x1b[Z", kExt + 15);  // Shift+Tab
}

void TKeyDecoder::AddSequence(const std::string& bytes, uint16_t code) {
    if (bytes.size() < 2 || bytes[0] != '\x1b' || bytes.size() > MaxSequence) return;
    known_[bytes] = code;
}

bool TKeyDecoder::LoadTerminfo(const char* term) {
    TTermCaps caps;
    return caps.Load(term) && LoadTerminfo(caps);
}

bool TKeyDecoder::LoadTerminfo(const TTermCaps& caps) {
    if (!caps.Loaded()) return false;
    struct Cap {
        const char* name;
        uint16_t code;
    };
    const Cap keys[] = {
        {"kcuu1", uint16_t(kExt + kUp.Alone)},    {"kcud1", uint16_t(kExt + kDown.Alone)},
        {"kcub1", uint16_t(kExt + kLeft.Alone)},  {"kcuf1", uint16_t(kExt + kRight.Alone)},
        {"khome", uint16_t(kExt + kHome.Alone)},  {"kend", uint16_t(kExt + kEnd.Alone)},
        {"kpp", uint16_t(kExt + kPgUp.Alone)},    {"knp", uint16_t(kExt + kPgDn.Alone)},
        {"kich1", uint16_t(kExt + kIns.Alone)},   {"kdch1", uint16_t(kExt + kDel.Alone)},
        {"kcbt", uint16_t(kExt + 15)},            {"kent", 13},
        {"kf1", uint16_t(kExt + FKey(1).Alone)},  {"kf2", uint16_t(kExt + FKey(2).Alone)},
        {"kf3", uint16_t(kExt + FKey(3).Alone)},  {"kf4", uint16_t(kExt + FKey(4).Alone)},
        {"kf5", uint16_t(kExt + FKey(5).Alone)},  {"kf6", uint16_t(kExt + FKey(6).Alone)},
        {"kf7", uint16_t(kExt + FKey(7).Alone)},  {"kf8", uint16_t(kExt + FKey(8).Alone)},
        {"kf9", uint16_t(kExt + FKey(9).Alone)},  {"kf10", uint16_t(kExt + FKey(10).Alone)},
        {"kf11", uint16_t(kExt + FKey(11).Alone)}, {"kf12", uint16_t(kExt + FKey(12).Alone)},
    };
    for (const Cap& c : keys) {
        std::string value = caps.Raw(c.name);
        if (!value.empty()) AddSequence(value, c.code);
    }
    const std::string kbs = caps.Raw("kbs");
    if (kbs.size() == 1 && (kbs[0] == 8 || kbs[0] == 127)) backspace_ = uint8_t(kbs[0]);
    return true;
}

void TKeyDecoder::Emit(uint16_t code) {
    if (code >= kExt) {
        out_.push_back(0);
        out_.push_back(uint8_t(code - kExt));
    } else if (code != 0) {
        out_.push_back(uint8_t(code));
    }
}

uint8_t TKeyDecoder::NextKey() {
    if (out_.empty()) return 0;
    uint8_t c = out_.front();
    out_.pop_front();
    return c;
}

std::string TKeyDecoder::TakeAll() {
    std::string s(out_.begin(), out_.end());
    out_.clear();
    return s;
}

bool TKeyDecoder::Utf8Char(const std::string& bytes, uint8_t& ansi) const {
    std::string a = Utf8ToAnsi(bytes);
    if (a.size() != 1 || a[0] == '?') return false;  // not in the code page
    ansi = uint8_t(a[0]);
    // 255 is no key for the menu (its settings take 32..126 and 128..254), so
    // the character that has that code in the code page is not typed.
    return ansi >= 0x80 && ansi != 0xFF;
}

void TKeyDecoder::Feed(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) Byte(uint8_t(data[i]));
}

void TKeyDecoder::Idle(uint32_t ms) {
    switch (state_) {
    case State::Ground:
        return;
    case State::Paste:
        if (ms >= PasteTimeout) {  // the end marker never came: drop the paste
            paste_.clear();
            pasteEsc_.clear();
            pasteUtf8_.clear();
            Reset();
        }
        return;
    default:
        if (ms < EscDelay) return;
        if (state_ == State::Esc && seq_ == "\x1b") Emit(27);  // a lone Esc
        Reset();  // anything else incomplete is dropped
    }
}

void TKeyDecoder::Byte(uint8_t b) {
    switch (state_) {
    case State::Ground:
        Ground(b);
        return;
    case State::Paste:
        PasteByte(b);
        return;
    case State::Utf8:
        if ((b & 0xC0) != 0x80) {  // invalid: drop what was read, read b afresh
            Reset();
            Ground(b);
            return;
        }
        if (seq_.size() == 1) {  // second byte: no overlong forms, no surrogates, nothing above U+10FFFF
            uint8_t lead = uint8_t(seq_[0]);
            if ((lead == 0xE0 && b < 0xA0) || (lead == 0xED && b > 0x9F) || (lead == 0xF0 && b < 0x90) ||
                (lead == 0xF4 && b > 0x8F)) {
                Reset();
                return;
            }
        }
        seq_ += char(b);
        if (--utf8Need_ == 0) {
            uint8_t ansi;
            if (Utf8Char(seq_, ansi)) EmitChar(ansi);
            Reset();
        }
        return;
    case State::Overlong:
        // Swallow the rest of an overlong sequence up to its final byte.
        if (b >= 0x40 && b <= 0x7E) Reset();
        else if (b == 0x1b) {
            Reset();
            Ground(b);
        } else if (b < 0x20 || b >= 0x80) {
            Reset();
            Ground(b);
        }
        return;
    default:
        break;
    }

    // Inside an escape sequence.
    if (b == 0x1b) {
        if (state_ == State::Esc && seq_ == "\x1b") Emit(27);  // Esc pressed twice
        Reset();
        Ground(b);
        return;
    }
    if (state_ == State::Esc) {
        seq_ += char(b);
        if (auto it = known_.find(seq_); it != known_.end()) {  // e.g. the Linux console's Shift+Tab, ESC Tab
            Emit(it->second);
            Reset();
            return;
        }
        if (b == '[') {
            state_ = State::Csi;
        } else if (b == 'O') {
            state_ = State::Ss3;
        } else {
            // Esc followed by a key: Alt and that key.
            if (b >= 'a' && b <= 'z') Emit(kExt + kAltLetter[b - 'a']);
            else if (b >= 'A' && b <= 'Z') Emit(kExt + kAltLetter[b - 'A']);
            else if (b == '0') Emit(kExt + 129);
            else if (b >= '1' && b <= '9') Emit(kExt + 120 + (b - '1'));
            else if (b == 13) Emit(kExt + 166);
            else if (b == 9) Emit(kExt + 165);
            else if (b == 0x7F || b == 8) Emit(kExt + 14);
            Reset();  // anything else is dropped
        }
        return;
    }
    if (b < 0x20 || b >= 0x80) {
        // A control or 8-bit byte breaks the sequence off: drop it, read the byte afresh.
        Reset();
        Ground(b);
        return;
    }
    seq_ += char(b);
    if (seq_.size() > MaxSequence) {
        if (b >= 0x40 && b <= 0x7E) Reset();
        else {
            seq_.clear();
            state_ = State::Overlong;
        }
        return;
    }
    switch (state_) {
    case State::Csi:
        if (seq_.size() == 3 && b == '[') {
            state_ = State::LinuxF;
            return;
        }
        if ((b >= 0x40 && b <= 0x7E) || b == '$') Resolve();  // rxvt ends some keys with '$'
        return;
    case State::Ss3:
    case State::LinuxF:
        if (b >= 0x40 && b <= 0x7E) Resolve();
        return;
    default:
        return;
    }
}

void TKeyDecoder::Ground(uint8_t b) {
    if (b == 0x1b) {
        state_ = State::Esc;
        seq_ = "\x1b";
        return;
    }
    if (b == 0) return;  // NUL (Ctrl+Space, line noise): nothing
    if (b == 0x7F || b == 0x08) {
        EmitChar(b == backspace_ ? 8 : 127);  // Backspace, or Ctrl+Backspace
        return;
    }
    if (b < 0x80) {
        EmitChar(b);
        return;
    }
    size_t need = 0;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) need = 2;
    else if (b >= 0xF0 && b <= 0xF4) need = 3;
    else return;  // continuation byte without a lead, C1 or invalid lead: dropped
    state_ = State::Utf8;
    seq_ = std::string(1, char(b));
    utf8Need_ = need;
}

void TKeyDecoder::Resolve() {
    std::string seq = seq_;
    State kind = state_;
    Reset();
    if (seq == "\x1b[200~") {  // bracketed paste begins
        state_ = State::Paste;
        paste_.clear();
        pasteEsc_.clear();
        pasteUtf8_.clear();
        return;
    }
    auto it = known_.find(seq);
    if (it != known_.end()) {
        Emit(it->second);
        return;
    }
    if (kind == State::LinuxF) return;
    char final = seq.back();
    std::string params = seq.substr(2, seq.size() - 3);
    int a, b, count;
    TExtKey k;
    if (kind == State::Ss3) {
        // ESC O [mod] letter
        if (Params(params, a, b, count) && count <= 1 && LetterKey(final, k)) Emit(WithModifier(k, count ? a : 1));
        return;
    }
    if (!Params(params, a, b, count)) return;
    if (final == '~' || final == '$' || final == '^' || final == '@') {
        if (count == 0 || !TildeKey(a, k)) return;
        int mod = count == 2 ? b : 1;
        if (final == '$') mod = 2;       // rxvt: Shift
        else if (final == '^') mod = 5;  // rxvt: Ctrl
        else if (final == '@') mod = 6;  // rxvt: Ctrl+Shift
        Emit(WithModifier(k, mod));
        return;
    }
    if (final == 'Z') {
        if (count == 0) Emit(kExt + 15);
        return;
    }
    if (LetterKey(final, k)) {
        // ESC [ X, ESC [ 1 ; mod X
        if (count == 0) Emit(WithModifier(k, 1));
        else if (count == 2 && a == 1) Emit(WithModifier(k, b));
        else if (count == 1 && a == 1) Emit(WithModifier(k, 1));
    }
}

void TKeyDecoder::PasteByte(uint8_t b) {
    static const char kEnd[] = "\x1b[201~";
    if (!pasteEsc_.empty() || b == 0x1b) {
        if (b == 0x1b) {
            pasteEsc_ = "\x1b";
            return;
        }
        pasteEsc_ += char(b);
        if (pasteEsc_ == kEnd) {  // the paste is complete: its characters count as typed
            for (char c : paste_) out_.push_back(uint8_t(c));
            paste_.clear();
            pasteEsc_.clear();
            pasteUtf8_.clear();
            Reset();
            return;
        }
        if (strncmp(pasteEsc_.c_str(), kEnd, pasteEsc_.size()) == 0) return;
        // Not the end marker: the ESC is dropped, the rest is pasted text.
        std::string rest = pasteEsc_.substr(1);
        pasteEsc_.clear();
        for (char c : rest) PasteByte(uint8_t(c));
        return;
    }
    if (!pasteUtf8_.empty()) {
        if ((b & 0xC0) == 0x80) {
            pasteUtf8_ += char(b);
            size_t lead = uint8_t(pasteUtf8_[0]);
            size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            if (pasteUtf8_.size() < len) return;
            uint8_t ansi;
            // Utf8ToAnsi refuses overlong forms and surrogates by giving '?'.
            if (Utf8Char(pasteUtf8_, ansi) && paste_.size() < MaxPaste) paste_ += char(ansi);
            pasteUtf8_.clear();
            return;
        }
        pasteUtf8_.clear();  // invalid: dropped
    }
    if (b >= 0x20 && b < 0x7F) {
        if (paste_.size() < MaxPaste) paste_ += char(b);
    } else if (b >= 0xC2 && b <= 0xF4) {
        pasteUtf8_ = std::string(1, char(b));
    }
    // controls (line breaks, tabs, NUL...) and stray bytes inside a paste are dropped
}

}  // namespace vorlak
