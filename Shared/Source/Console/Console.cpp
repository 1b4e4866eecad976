#include "Console/Console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Console/KeyDecoder.h"
#include "Console/TermInfo.h"
#include "Foundation/CodePage.h"
#include "Platform/CrashReport.h"

namespace vorlak {

namespace {

TScreenModel gScreen;
std::string gClipboard;
int gIOError = 0;
int gTones = 0;
int gPendingTone = 0;

// Headless (test) mode.
bool gHeadless = false;
int gHeadlessColumns = 80, gHeadlessRows = 25;
std::string gScript;
size_t gScriptPos = 0;
std::function<void(const TScreenModel&)> gScriptEnd;

// The terminal.
struct TTerminal {
    bool Active = false;
    int In = STDIN_FILENO, Out = STDOUT_FILENO;
    termios Saved{};
    TTermCaps Caps;
    bool HaveTerminfo = false;
    int Colors = 8;  // 0: no colours at all
    // Capabilities as stored (Cup, Setaf and Setab take parameters); the
    // others are kept ready to write (padding done).
    std::string Cup, Setaf, Setab;
    std::string Sgr0, Bold, Rev, Civis, Cnorm, Smcup, Rmcup, Smkx, Rmkx, Bel, Clear, TitleStart, TitleEnd;
    TKeyDecoder Decoder;
    bool Narrow = false;  // the view is narrower than the menu needs: only the message is shown
    std::vector<TCell> Shadow;
    int ShadowWidth = 0, ShadowHeight = 0;
    bool FullRedraw = true;
    bool Gone = false;  // the terminal was closed: every read gives Esc
    std::string Glyph[256];
    std::string Attr[256];  // colour sequence of each attribute, prepared once
};
TTerminal* gTerm = nullptr;

// The narrowest view the program can be drawn in, and the text shown while
// the view is narrower (columns -> text).
int gMinColumns = 0;
std::function<std::string(int)> gNarrowText;

// What the signal handlers write to give the terminal back (prepared in advance).
char gRestore[512];
size_t gRestoreLength = 0;
termios gRestoreMode;
std::atomic<bool> gRestorePending{false};
std::atomic<bool> gResized{false};
struct sigaction gOldWinch;

// Signals whose default action ends the process: each one that still has
// its default action gives the terminal back first. The crash signals
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) are the crash report's; it runs
// the same restore through SetCrashCleanup.
const int kStopSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
                            SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGSYS,  SIGTRAP,
                            SIGSTKFLT};
constexpr size_t kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];
struct sigaction gOldStop[kStopSignalCount];
bool gStopHandled[kStopSignalCount];

// Async-signal-safe: write(2) and tcsetattr(3) only.
void RestoreTerminalSignalSafe() {
    if (!gRestorePending.exchange(false)) return;
    size_t done = 0;
    while (done < gRestoreLength) {
        ssize_t n = write(STDOUT_FILENO, gRestore + done, gRestoreLength - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        done += size_t(n);
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &gRestoreMode);
}

void OnStopSignal(int sig) {
    int saved = errno;
    RestoreTerminalSignalSafe();
    errno = saved;
    signal(sig, SIG_DFL);
    raise(sig);  // delivered when the handler returns: the process ends as the signal says
}

void OnResize(int) { gResized = true; }

// A stop (SIGTSTP) gives the terminal back while the program is stopped and
// takes it again when it continues; the screen is then drawn anew.
char gResume[256];
size_t gResumeLength = 0;
termios gRawMode;
struct sigaction gOldTstp;
bool gTstpHandled = false;

void OnTerminalStop(int sig) {
    int saved = errno;
    const bool had = gRestorePending.load();
    RestoreTerminalSignalSafe();
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    struct sigaction dfl {}, mine {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, &mine);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);  // stops here; goes on after SIGCONT
    sigprocmask(SIG_BLOCK, &unblock, nullptr);
    sigaction(sig, &mine, nullptr);
    if (had) {
        tcsetattr(STDIN_FILENO, TCSANOW, &gRawMode);
        (void)!write(STDOUT_FILENO, gResume, gResumeLength);
        gRestorePending = true;
        gResized = true;  // the next read draws the whole screen again
    }
    errno = saved;
}

std::string Param(const std::string& cap, int a, int b = 0) { return gTerm->Caps.Out(cap, a, b); }

// Console colour numbering (blue 1, green 2, red 4) to the terminal's (red 1, green 2, blue 4).
int TerminalColor(uint8_t c, bool& bright) {
    bright = (c & 8) != 0;
    return ((c & 1) << 2) | (c & 2) | ((c & 4) >> 2);
}

// The sequence for one attribute.
// 16 colours or more: as they are.
// 8 colours: a bright text colour is its base colour in bold; a bright
// background falls to its base colour, so white (15) and light grey (7)
// would look alike: light grey, the focused edit line's and the highlighted
// entry's background, is drawn in reverse video (bold where the terminal has
// no reverse video) to keep the focus visible.
// No colours: white or black backgrounds are plain text (coloured text in
// bold); any other background (the focus) is reverse video.
std::string AttrSequence(const TTerminal& t, uint8_t attr) {
    bool fgBright, bgBright;
    const uint8_t fgConsole = attr & 0x0F, bgConsole = attr >> 4;
    int fg = TerminalColor(fgConsole, fgBright), bg = TerminalColor(bgConsole, bgBright);
    std::string s = t.Sgr0;
    const std::string& mark = t.Rev.empty() ? t.Bold : t.Rev;
    if (t.Colors >= 16) {
        s += Param(t.Setaf, fg + (fgBright ? 8 : 0));
        s += Param(t.Setab, bg + (bgBright ? 8 : 0));
    } else if (t.Colors >= 8) {
        if (fgBright) s += t.Bold;
        s += Param(t.Setaf, fg);
        s += Param(t.Setab, bg);
        if (bgConsole == 7) s += mark;
    } else {
        if (bgConsole != 15 && bgConsole != 0) s += mark;
        else if (fgConsole != 0 && fgConsole != 7 && fgConsole != 15) s += t.Bold;
    }
    return s;
}

void WriteAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += size_t(n);
    }
}

bool ReadTerminalSize() {
    winsize ws{};
    errno = 0;
    if (ioctl(gTerm->Out, TIOCGWINSZ, &ws) != 0) {
        gIOError = errno ? errno : EINVAL;
        return false;
    }
    // A serial line reports 0x0 until a size is set on it; such a terminal
    // is taken to be 80x24.
    gScreen.SetViewSize(ws.ws_col ? ws.ws_col : 80, ws.ws_row ? ws.ws_row : 24);
    return true;
}

// Copies the view of the screen model to the terminal: only the cells that changed.
void Render() {
    if (!gTerm || !gTerm->Active) return;
    TTerminal& t = *gTerm;
    std::string out;
    for (int n = gScreen.TakeBells(); n > 0; --n) out += t.Bel;
    const int vw = std::min(gScreen.ViewWidth(), gScreen.BufferWidth());
    const int vh = std::min(gScreen.ViewHeight(), gScreen.BufferHeight());
    const int top = gScreen.ViewTop();
    if (t.FullRedraw || t.ShadowWidth != vw || t.ShadowHeight != vh) {
        t.Shadow.assign(size_t(vw) * size_t(vh), TCell{0, 0xFF});  // matches no cell
        t.ShadowWidth = vw;
        t.ShadowHeight = vh;
        out += t.Sgr0 + t.Clear;
        t.FullRedraw = false;
    }
    int attr = -1, cx = -1, cy = -1;
    for (int y = 0; y < vh; ++y) {
        for (int x = 0; x < vw; ++x) {
            const TCell& cell = gScreen.Cell(x, top + y);
            TCell& shadow = t.Shadow[size_t(y) * size_t(vw) + size_t(x)];
            if (shadow == cell) continue;
            if (cx != x || cy != y) out += Param(t.Cup, y, x);
            if (attr != cell.Attr) {
                out += t.Attr[cell.Attr];
                attr = cell.Attr;
            }
            out += t.Glyph[cell.Char];
            shadow = cell;
            cx = x + 1;
            cy = y;
            if (cx >= vw) cx = -1;  // where the terminal's cursor stands now is its own affair
        }
    }
    int curX = gScreen.CursorColumn(), curY = gScreen.CursorRow() - top;
    if (gScreen.CursorVisible() && curY >= 0 && curY < vh && curX < vw) {
        out += Param(t.Cup, curY, curX);
        out += t.Cnorm;
    } else {
        out += t.Civis;
    }
    WriteAll(t.Out, out);
}

// What gives the terminal back: its own screen again, or, where it has no
// alternate screen, a cleared screen with the cursor on the bottom row (the
// cursor position is clamped by the terminal), so that what the shell
// prints next does not land in the middle of the menu.
std::string RestoreSequence(const TTerminal& t) {
    std::string s = t.Sgr0 + t.Cnorm + t.Rmkx + "\x1b[?2004l";
    if (!t.Rmcup.empty()) s += t.Rmcup;
    else s += t.Clear + Param(t.Cup, 999, 0);
    return s;
}

// What takes the terminal: its alternate screen, application keys and bracketed paste.
std::string TakeSequence(const TTerminal& t) { return t.Smcup + t.Smkx + "\x1b[?2004h"; }

void PrepareRestore(const TTerminal& t) {
    std::string s = RestoreSequence(t);
    gRestoreLength = std::min(s.size(), sizeof gRestore);
    memcpy(gRestore, s.data(), gRestoreLength);
    gRestoreMode = t.Saved;
}

// Terminal types that take the xterm title sequence although their entry
// has no status line.
bool XtermTitles(const TTerminal& t) {
    if (t.Caps.Flag("XT")) return true;
    const char* term = getenv("TERM");
    if (!term) return false;
    for (const char* prefix : {"xterm", "screen", "tmux", "rxvt", "putty", "gnome", "konsole", "vte", "alacritty",
                               "kitty", "foot", "st-", "iterm", "wezterm"})
        if (strncmp(term, prefix, strlen(prefix)) == 0) return true;
    return false;
}

// The narrow-terminal text, wrapped at the view's width, from the top-left corner.
void RenderNarrow() {
    TTerminal& t = *gTerm;
    const int vw = std::max(gScreen.ViewWidth(), 1), vh = std::max(gScreen.ViewHeight(), 1);
    std::string text = gNarrowText ? gNarrowText(gScreen.ViewWidth()) : std::string();
    std::string out = t.Sgr0 + t.Civis + t.Clear;
    int row = 0;
    for (const std::string& line : WrapText(text, vw)) {
        if (row >= vh) break;
        out += Param(t.Cup, row++, 0);
        for (char c : line) out += t.Glyph[uint8_t(c)];
    }
    WriteAll(t.Out, out);
}

void TakeTerminal() {
    if (!gTerm) gTerm = new TTerminal;
    TTerminal& t = *gTerm;
    if (t.Active) return;
    t.Gone = false;
    t.Narrow = false;
    t.Decoder = TKeyDecoder();
    t.HaveTerminfo = t.Caps.Load(nullptr);
    t.Decoder.LoadTerminfo(t.Caps);
    if (t.HaveTerminfo) {
        const TTermCaps& c = t.Caps;
        t.Cup = c.Raw("cup"), t.Setaf = c.Raw("setaf"), t.Setab = c.Raw("setab");
        t.Sgr0 = c.Out(c.Raw("sgr0")), t.Bold = c.Out(c.Raw("bold")), t.Rev = c.Out(c.Raw("rev"));
        if (t.Rev.empty()) t.Rev = c.Out(c.Raw("smso"));
        t.Civis = c.Out(c.Raw("civis")), t.Cnorm = c.Out(c.Raw("cnorm"));
        t.Smcup = c.Out(c.Raw("smcup")), t.Rmcup = c.Out(c.Raw("rmcup"));
        t.Smkx = c.Out(c.Raw("smkx")), t.Rmkx = c.Out(c.Raw("rmkx"));
        t.Bel = c.Out(c.Raw("bel")), t.Clear = c.Out(c.Raw("clear"));
        // The title: the status line where the entry has one, else the xterm sequence.
        std::string tsl = c.Raw("tsl"), fsl = c.Raw("fsl");
        if (!tsl.empty() && !fsl.empty()) {
            t.TitleStart = c.Out(tsl, 0), t.TitleEnd = c.Out(fsl);
        } else if (XtermTitles(t)) {
            t.TitleStart = "\x1b]0;", t.TitleEnd = "\a";
        }
        t.Colors = t.Setaf.empty() || t.Setab.empty() ? 0 : std::max(c.Number("colors"), 0);
        if (t.Colors > 0 && t.Colors < 8) t.Colors = 0;
    } else {
        // The terminal type is unknown: ECMA-48 forms, eight colours.
        t.Cup = "\x1b[%i%p1%d;%p2%dH";
        t.Setaf = "\x1b[3%p1%dm";
        t.Setab = "\x1b[4%p1%dm";
        t.Sgr0 = "\x1b[m";
        t.Bold = "\x1b[1m";
        t.Rev = "\x1b[7m";
        t.Civis = "\x1b[?25l";
        t.Cnorm = "\x1b[?25h";
        t.Colors = 8;
    }
    if (t.Cup.empty()) t.Cup = "\x1b[%i%p1%d;%p2%dH";
    if (t.Sgr0.empty()) t.Sgr0 = "\x1b[m";
    if (t.Bel.empty()) t.Bel = "\a";
    if (t.Clear.empty()) t.Clear = "\x1b[H\x1b[2J";
    for (int a = 0; a < 256; ++a) t.Attr[a] = AttrSequence(t, uint8_t(a));
    for (int c = 0; c < 256; ++c) {
        if (c < 0x20 || c == 0x7F) t.Glyph[c] = " ";
        else if (c < 0x80) t.Glyph[c] = std::string(1, char(c));
        else {
            t.Glyph[c] = AnsiToUtf8(std::string(1, char(c)));
            if (t.Glyph[c].empty()) t.Glyph[c] = "?";
        }
    }

    tcgetattr(t.In, &t.Saved);
    termios raw = t.Saved;
    raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~tcflag_t(OPOST);
    raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);  // Ctrl+C arrives as code 3
    raw.c_cflag &= ~tcflag_t(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    PrepareRestore(t);
    gRawMode = raw;
    {
        std::string resume = TakeSequence(t);
        gResumeLength = std::min(resume.size(), sizeof gResume);
        memcpy(gResume, resume.data(), gResumeLength);
    }
    gRestorePending = true;

    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);  // one restore, then the first signal ends it
    for (size_t i = 0; i < kStopSignalCount; ++i) {
        // A signal the program ignores or handles itself is left alone.
        gStopHandled[i] = sigaction(kStopSignals[i], nullptr, &gOldStop[i]) == 0 &&
                          !(gOldStop[i].sa_flags & SA_SIGINFO) && gOldStop[i].sa_handler == SIG_DFL &&
                          sigaction(kStopSignals[i], &sa, nullptr) == 0;
    }
    sa.sa_handler = OnTerminalStop;
    gTstpHandled = sigaction(SIGTSTP, nullptr, &gOldTstp) == 0 && !(gOldTstp.sa_flags & SA_SIGINFO) &&
                   gOldTstp.sa_handler == SIG_DFL && sigaction(SIGTSTP, &sa, nullptr) == 0;
    sa.sa_handler = OnResize;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, &gOldWinch);
    SetCrashCleanup(RestoreTerminalSignalSafe);
    static bool atExit = atexit(RestoreTerminalSignalSafe) == 0;  // exit() while the menu runs
    (void)atExit;

    tcsetattr(t.In, TCSANOW, &raw);
    WriteAll(t.Out, TakeSequence(t) + t.Sgr0 + t.Clear);
    t.Active = true;
    t.FullRedraw = true;
    gResized = false;
}

}  // namespace

void ConsoleInit() {
    gIOError = 0;
    gPendingTone = 0;
    if (gHeadless) {
        gScreen = TScreenModel(gHeadlessColumns, gHeadlessRows);
        gScriptPos = 0;
        return;
    }
    gScreen = TScreenModel(1, 1);
    TakeTerminal();
}

void ConsoleDone() {
    gScreen.ResetWindow();
    if (!gTerm || !gTerm->Active) return;
    TTerminal& t = *gTerm;
    SetCrashCleanup(nullptr);
    if (gRestorePending.exchange(false)) {
        WriteAll(t.Out, RestoreSequence(t));
        tcsetattr(t.In, TCSANOW, &t.Saved);
    }
    for (size_t i = 0; i < kStopSignalCount; ++i)
        if (gStopHandled[i]) sigaction(kStopSignals[i], &gOldStop[i], nullptr);
    if (gTstpHandled) sigaction(SIGTSTP, &gOldTstp, nullptr);
    sigaction(SIGWINCH, &gOldWinch, nullptr);
    t.Active = false;
}

void ReadScreenInfo() {
    // When the size cannot be read the error is recorded and nothing else changes.
    if (!gHeadless && gTerm && gTerm->Active && !ReadTerminalSize()) return;
    gScreen.ResetWindow();
}

void GrowScreenBuffer(int columns, int rows) { gScreen.GrowBuffer(columns, rows); }
void PlaceConsoleView(int columns, int rows) { gScreen.PlaceView(columns, rows); }
int ScreenBufferWidth() { return gScreen.BufferWidth(); }
int ScreenBufferHeight() { return gScreen.BufferHeight(); }
int ConsoleViewWidth() { return gScreen.ViewWidth(); }
int ConsoleViewHeight() { return gScreen.ViewHeight(); }
int ConsoleIOError() { return gIOError; }

void SetWindow(int x1, int y1, int x2, int y2) { gScreen.SetWindow(x1, y1, x2, y2); }
void MoveCursor(int x, int y) { gScreen.MoveCursor(x, y); }
int CursorColumn() { return gScreen.CursorColumn(); }
int CursorRow() { return gScreen.CursorRow(); }
void ClearWindow() { gScreen.ClearWindow(); }
void ClearToLineEnd() { gScreen.ClearToLineEnd(); }
void InsertLine() { gScreen.InsertLine(); }
void DeleteLine() { gScreen.DeleteLine(); }
void ShowCursor(bool visible) { gScreen.ShowCursor(visible); }

void SetTextColor(uint8_t color) { gScreen.SetTextColor(color); }
void SetTextBackground(uint8_t color) { gScreen.SetTextBackground(color); }
uint8_t GetTextColor() { return gScreen.Attribute() & 0x0F; }
uint8_t GetTextBackground() { return gScreen.Attribute() >> 4; }

void WriteOut(const std::string& text) { gScreen.WriteOut(text); }
void WriteText(const std::string& text) { gScreen.WriteText(text); }

void SetConsoleTitle(const std::string& title) {
    if (gHeadless || !gTerm || !gTerm->Active) return;
    std::string clean;
    for (char c : title)
        if (uint8_t(c) >= 0x20 && c != 0x7F) clean += c;
    if (!gTerm->TitleStart.empty()) WriteAll(gTerm->Out, gTerm->TitleStart + AnsiToUtf8(clean) + gTerm->TitleEnd);
}

uint8_t ReadKeyCode() {
    if (gHeadless) {
        if (gScriptPos < gScript.size()) return uint8_t(gScript[gScriptPos++]);
        if (gScriptEnd) {
            auto atEnd = std::move(gScriptEnd);
            gScriptEnd = nullptr;
            atEnd(gScreen);
        }
        return 27;
    }
    if (!gTerm || !gTerm->Active) return 27;
    TTerminal& t = *gTerm;
    for (;;) {
        if (t.Decoder.HasKey() && !t.Narrow) return t.Decoder.NextKey();
        if (t.Gone) return 27;
        if (gResized.exchange(false)) {
            ReadTerminalSize();
            t.FullRedraw = true;
            t.Narrow = false;  // a narrow text is written again for the new size
        }
        const bool narrow = gMinColumns > 0 && gScreen.ViewWidth() < gMinColumns;
        if (narrow) {
            // Only the message until the terminal is wide enough again; keys
            // typed meanwhile are dropped (Esc still leaves).
            if (!t.Narrow) RenderNarrow();
            t.Narrow = true;
            t.FullRedraw = true;
            while (t.Decoder.HasKey()) {
                uint8_t key = t.Decoder.NextKey();
                if (key == 0 && t.Decoder.HasKey()) t.Decoder.NextKey();
                else if (key == 27) return 27;
            }
        } else {
            t.Narrow = false;
            Render();
        }
        int timeout = t.Decoder.InPaste() ? int(TKeyDecoder::PasteTimeout)
                      : t.Decoder.Waiting() ? int(TKeyDecoder::EscDelay)
                                            : -1;
        pollfd p{t.In, POLLIN, 0};
        int r = poll(&p, 1, timeout);
        if (r == 0) {
            t.Decoder.Idle(uint32_t(timeout));
            continue;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            t.Gone = true;
            continue;
        }
        char buf[512];
        ssize_t n = read(t.In, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {  // the terminal is gone: leave the menu as with Esc
            t.Gone = true;
            continue;
        }
        t.Decoder.Feed(buf, size_t(n));
    }
}

std::vector<std::string> WrapText(const std::string& text, int width) {
    std::vector<std::string> lines;
    if (width < 1) width = 1;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string para = text.substr(start, end - start);
        start = end + 1;
        // Words are kept whole where they fit; a word longer than the line is cut.
        std::string line;
        size_t i = 0;
        while (i < para.size()) {
            size_t space = para.find(' ', i);
            if (space == std::string::npos) space = para.size();
            std::string word = para.substr(i, space - i);
            i = space + 1;
            size_t need = line.empty() ? word.size() : line.size() + 1 + word.size();
            if (need <= size_t(width)) {
                if (!line.empty()) line += ' ';
                line += word;
                continue;
            }
            if (!line.empty()) lines.push_back(line);
            line.clear();
            while (word.size() > size_t(width)) {
                lines.push_back(word.substr(0, size_t(width)));
                word.erase(0, size_t(width));
            }
            line = word;
        }
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

void ConsoleSetMinimumWidth(int columns, std::function<std::string(int)> text) {
    gMinColumns = columns;
    gNarrowText = std::move(text);
}

void Tone(int frequency, int duration) {
    (void)duration;  // the bell has its own length; nothing to wait for
    if (frequency < 37) return;
    ++gTones;
    gScreen.Bell();
}

void Sound(int frequency) {
    if (frequency > 36) gPendingTone = frequency;
}

void NoSound() { gPendingTone = 0; }

void Delay(int ms) {
    if (gPendingTone) {
        ++gTones;
        gScreen.Bell();
        gPendingTone = 0;
    }
    if (ms > 0 && !gHeadless) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void ClipboardSetText(const std::string& text) { gClipboard = text; }
std::string ClipboardGetText() { return gClipboard; }

void ConsoleSetHeadless(int columns, int rows, const std::string& keys,
                        std::function<void(const TScreenModel&)> atEnd) {
    gHeadless = true;
    gScriptEnd = std::move(atEnd);
    gHeadlessColumns = columns;
    gHeadlessRows = rows;
    gScript = keys;
    gScriptPos = 0;
    gTones = 0;
}

void ConsoleClearHeadless() {
    gHeadless = false;
    gScript.clear();
    gScriptEnd = nullptr;
}

int ConsoleTakeTones() {
    int n = gTones;
    gTones = 0;
    return n;
}

const TScreenModel& ConsoleScreen() { return gScreen; }

}  // namespace vorlak
