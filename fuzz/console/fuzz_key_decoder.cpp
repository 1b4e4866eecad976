// Bytes from a terminal into key codes: whatever comes in, the output is a
// well-formed code stream of codes the menu takes (never 255), no Esc
// appears without an ESC byte, and the text of a bracketed paste comes out
// only as typed characters (32..126, 128..254).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Console/KeyDecoder.h"

using vorlak::TKeyDecoder;

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

// 0 n pairs and single characters; returns false when a 0 has no second byte.
bool WellFormed(const std::string& codes) {
    for (size_t i = 0; i < codes.size(); ++i)
        if (codes[i] == 0 && ++i >= codes.size()) return false;
    return true;
}

// Every code the menu can be given: 0 n pairs, the controls and 32..254.
// 255 is no key; it never comes out as a character.
bool NoCode255(const std::string& codes) {
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == 0) {
            ++i;
            continue;
        }
        if (uint8_t(codes[i]) == 0xFF) return false;
    }
    return true;
}

bool HasEsc(const std::string& codes) {
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == 0) {
            ++i;
            continue;
        }
        if (codes[i] == 27) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TKeyDecoder prototype = [] {
        TKeyDecoder d;
        d.LoadTerminfo("xterm");
        return d;
    }();
    std::string input(reinterpret_cast<const char*>(data), size);

    // Fed in pieces whose sizes come from the input itself, quiet now and then.
    TKeyDecoder d = prototype;
    size_t pos = 0, step = size ? (data[0] % 7) + 1 : 1;
    while (pos < size) {
        size_t n = std::min(step, size - pos);
        d.Feed(input.data() + pos, n);
        if (data[pos] == 0x7E) d.Idle(TKeyDecoder::EscDelay - 1);
        pos += n;
    }
    d.Idle(TKeyDecoder::EscDelay);
    d.Idle(TKeyDecoder::PasteTimeout);
    Check(!d.Waiting());
    std::string codes = d.TakeAll();
    Check(WellFormed(codes));
    Check(NoCode255(codes));
    if (input.find('\x1b') == std::string::npos) Check(!HasEsc(codes));

    // The same bytes as the text of a paste: typed characters only, never more than came in.
    std::string text;
    for (char c : input)
        if (c != '\x1b') text += c;
    TKeyDecoder p = prototype;
    p.Feed("\x1b[200~" + text + "\x1b[201~");
    std::string pasted = p.TakeAll();
    Check(pasted.size() <= text.size());
    for (unsigned char c : pasted) Check((c >= 32 && c <= 126) || (c >= 128 && c <= 254));
    Check(!p.Waiting());

    // An unfinished paste gives nothing at all.
    TKeyDecoder u = prototype;
    u.Feed("\x1b[200~" + text);
    u.Idle(TKeyDecoder::PasteTimeout);
    Check(!u.HasKey());
    return 0;
}
