#include "Console/Console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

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
    bool HaveTerminfo = false;
    int Colors = 8;
    std::string Cup, Setaf, Setab, Sgr0, Bold, Civis, Cnorm, Smcup, Rmcup, Smkx, Rmkx, Bel, Clear, Tsl, Fsl;
    TKeyDecoder Decoder;
    std::vector<TCell> Shadow;
    int ShadowWidth = 0, ShadowHeight = 0;
    bool FullRedraw = true;
    bool Gone = false;  // the terminal was closed: every read gives Esc
    std::string Glyph[256];
    std::string Attr[256];  // colour sequence of each attribute, prepared once
};
TTerminal* gTerm = nullptr;

// What the signal handlers write to give the terminal back (prepared in advance).
char gRestore[256];
size_t gRestoreLength = 0;
termios gRestoreMode;
std::atomic<bool> gRestorePending{false};
std::atomic<bool> gResized{false};
struct sigaction gOldTerm, gOldHup, gOldQuit, gOldWinch;

void RestoreTerminalSignalSafe() {
    if (!gRestorePending.exchange(false)) return;
    (void)!write(STDOUT_FILENO, gRestore, gRestoreLength);
    tcsetattr(STDIN_FILENO, TCSANOW, &gRestoreMode);
}

void OnStopSignal(int sig) {
    RestoreTerminalSignalSafe();
    signal(sig, SIG_DFL);
    raise(sig);
}

void OnResize(int) { gResized = true; }

std::string Param(const std::string& cap, int a, int b = 0) { return TermParam(cap, a, b); }

// Console colour numbering (blue 1, green 2, red 4) to the terminal's (red 1, green 2, blue 4).
int TerminalColor(uint8_t c, bool& bright) {
    bright = (c & 8) != 0;
    return ((c & 1) << 2) | (c & 2) | ((c & 4) >> 2);
}

std::string AttrSequence(const TTerminal& t, uint8_t attr) {
    bool fgBright, bgBright;
    int fg = TerminalColor(attr & 0x0F, fgBright), bg = TerminalColor(attr >> 4, bgBright);
    std::string s = t.Sgr0;
    if (t.Colors >= 16) {
        s += Param(t.Setaf, fg + (fgBright ? 8 : 0));
        s += Param(t.Setab, bg + (bgBright ? 8 : 0));
    } else {
        if (fgBright) s += t.Bold;
        s += Param(t.Setaf, fg);
        s += Param(t.Setab, bg);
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
    if (ioctl(gTerm->Out, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
        gIOError = errno ? errno : EINVAL;
        return false;
    }
    gScreen.SetViewSize(ws.ws_col, ws.ws_row);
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

void PrepareRestore(const TTerminal& t) {
    std::string s = t.Sgr0 + t.Cnorm + t.Rmkx + "\x1b[?2004l" + t.Rmcup;
    gRestoreLength = std::min(s.size(), sizeof gRestore);
    memcpy(gRestore, s.data(), gRestoreLength);
    gRestoreMode = t.Saved;
}

void TakeTerminal() {
    if (!gTerm) gTerm = new TTerminal;
    TTerminal& t = *gTerm;
    if (t.Active) return;
    t.Gone = false;
    t.Decoder = TKeyDecoder();
    t.Decoder.LoadTerminfo(nullptr);
    {
        const std::vector<std::string> names = {"cup",   "setaf", "setab", "sgr0", "bold", "civis", "cnorm", "smcup",
                                                "rmcup", "smkx",  "rmkx",  "bel",  "clear", "tsl",  "fsl"};
        std::vector<std::string> v;
        int colors = 8;
        t.HaveTerminfo = ReadTerminfo(nullptr, names, v, colors);
        if (t.HaveTerminfo) {
            t.Cup = v[0], t.Setaf = v[1], t.Setab = v[2], t.Sgr0 = v[3], t.Bold = v[4], t.Civis = v[5];
            t.Cnorm = v[6], t.Smcup = v[7], t.Rmcup = v[8], t.Smkx = v[9], t.Rmkx = v[10], t.Bel = v[11];
            t.Clear = v[12], t.Tsl = v[13], t.Fsl = v[14];
            t.Colors = colors;
        }
    }
    // ECMA-48 forms where the terminal type is unknown.
    if (t.Cup.empty()) t.Cup = "\x1b[%i%p1%d;%p2%dH";
    if (t.Setaf.empty()) t.Setaf = "\x1b[3%p1%dm";
    if (t.Setab.empty()) t.Setab = "\x1b[4%p1%dm";
    if (t.Sgr0.empty()) t.Sgr0 = "\x1b[m";
    if (t.Bold.empty()) t.Bold = "\x1b[1m";
    if (t.Civis.empty()) t.Civis = "\x1b[?25l";
    if (t.Cnorm.empty()) t.Cnorm = "\x1b[?25h";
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
    gRestorePending = true;

    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, &gOldTerm);
    sigaction(SIGHUP, &sa, &gOldHup);
    sigaction(SIGQUIT, &sa, &gOldQuit);
    sa.sa_handler = OnResize;
    sigaction(SIGWINCH, &sa, &gOldWinch);
    SetCrashCleanup(RestoreTerminalSignalSafe);

    tcsetattr(t.In, TCSANOW, &raw);
    WriteAll(t.Out, t.Smcup + t.Smkx + "\x1b[?2004h" + t.Sgr0 + t.Clear);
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
        WriteAll(t.Out, t.Sgr0 + t.Cnorm + t.Rmkx + "\x1b[?2004l" + t.Rmcup);
        tcsetattr(t.In, TCSANOW, &t.Saved);
    }
    sigaction(SIGTERM, &gOldTerm, nullptr);
    sigaction(SIGHUP, &gOldHup, nullptr);
    sigaction(SIGQUIT, &gOldQuit, nullptr);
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
    if (!gTerm->Tsl.empty() && !gTerm->Fsl.empty())
        WriteAll(gTerm->Out, gTerm->Tsl + AnsiToUtf8(clean) + gTerm->Fsl);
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
        if (t.Decoder.HasKey()) return t.Decoder.NextKey();
        if (t.Gone) return 27;
        if (gResized.exchange(false)) {
            ReadTerminalSize();
            t.FullRedraw = true;
        }
        Render();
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
