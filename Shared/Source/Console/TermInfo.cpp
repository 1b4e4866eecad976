/*
 * Loads a terminfo entry for a chosen terminal type into a private TERMINAL and answers capability
 * queries from it without leaving it as curses' current terminal: each query makes it current only
 * for its own scope through TUse, then restores whatever was current before. Out sends a
 * capability through tputs, collecting its characters into a string through a file-level sink
 * rather than writing them to the terminal.
 */
#include "Console/TermInfo.h"

#include <curses.h>
#include <fcntl.h>
#include <term.h>
#include <unistd.h>

namespace vorlak {

namespace {

// Loads a terminal type's entry without disturbing the current one.
TERMINAL* LoadEntry(const char* term) {
    // setupterm replaces cur_term with the entry it loads, so the caller's current entry is saved
    // here and put back before returning.
    TERMINAL* saved = cur_term;
    cur_term = nullptr;
    int err = 0;
    // The entry is set up against /dev/null instead of the real output, with stdout as the
    // fallback when /dev/null cannot be opened.
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int rc = setupterm(const_cast<char*>(term), fd >= 0 ? fd : STDOUT_FILENO, &err);
    if (fd >= 0) close(fd);
    TERMINAL* loaded = rc == 0 ? cur_term : nullptr;
    cur_term = saved;
    return loaded;
}

// Makes an entry current for the length of a scope.
class TUse {
public:
    explicit TUse(TERMINAL* t) : saved_(cur_term) { cur_term = t; }
    ~TUse() { cur_term = saved_; }

private:
    TERMINAL* saved_;
};

// tputs's output function takes no context argument, so Out points this at its local string for
// the length of one tputs call.
std::string* gSink = nullptr;  // where PutChar writes (menu thread only)

int PutChar(int c) {
    if (gSink) gSink->push_back(char(c));
    return c;
}

// tigetstr gives null for an absent capability and (char*)-1 for a name that is not a string
// capability; both count as absent.
bool Present(const char* s) { return s && s != reinterpret_cast<const char*>(-1); }

TERMINAL* Entry(void* p) { return static_cast<TERMINAL*>(p); }

}  // namespace

TTermCaps::~TTermCaps() {
    if (term_) del_curterm(Entry(term_));
}

bool TTermCaps::Load(const char* term) {
    if (term_) del_curterm(Entry(term_));
    term_ = LoadEntry(term);
    return term_ != nullptr;
}

std::string TTermCaps::Raw(const char* name) const {
    if (!term_) return {};
    TUse use(Entry(term_));
    const char* s = tigetstr(const_cast<char*>(name));
    return Present(s) ? s : "";
}

int TTermCaps::Number(const char* name) const {
    if (!term_) return -1;
    TUse use(Entry(term_));
    int n = tigetnum(const_cast<char*>(name));
    // tigetnum gives -1 when absent and -2 when the name is not numeric; both become -1.
    return n >= 0 ? n : -1;
}

bool TTermCaps::Flag(const char* name) const {
    if (!term_) return false;
    TUse use(Entry(term_));
    // tigetflag gives -1 for a name that is not a boolean and 0 when absent, so only a set flag
    // counts.
    return tigetflag(const_cast<char*>(name)) > 0;
}

std::string TTermCaps::Out(const std::string& cap) const {
    if (cap.empty()) return {};
    if (!term_) return cap;  // a built-in form: no padding marks in it
    TUse use(Entry(term_));
    std::string out;
    gSink = &out;
    // An affected-line count of 1 is passed for padding that scales with the number of lines.
    tputs(cap.c_str(), 1, PutChar);
    gSink = nullptr;
    return out;
}

std::string TTermCaps::Out(const std::string& cap, int a, int b) const {
    if (cap.empty()) return {};
    std::string filled;
    {
        TUse use(Entry(term_));
        const char* s = tiparm(cap.c_str(), a, b);
        if (!s) return {};
        filled = s;
    }
    // The filled-in string goes through the single-argument Out, so its padding marks are handled
    // as well.
    return Out(filled);
}

}  // namespace vorlak
