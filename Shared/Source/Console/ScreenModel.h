// The console screen as the console layer sees it: a buffer of cells (an
// 8-bit code-page character and a colour attribute), the cursor, the current
// text window with its window writer, and the part of the buffer the terminal
// shows (the view). It draws nothing itself: the terminal renderer copies the
// view to the terminal. Positions given to the window operations are 1-based
// and relative to the window's top-left cell; everything else is 0-based.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlak {

struct TCell {
    uint8_t Char = ' ';
    uint8_t Attr = 0x07;
    bool operator==(const TCell&) const = default;
};

class TScreenModel {
public:
    TScreenModel(int columns = 80, int rows = 25);

    // Buffer and view.
    int BufferWidth() const { return width_; }
    int BufferHeight() const { return height_; }
    int ViewWidth() const { return viewWidth_; }
    int ViewHeight() const { return viewHeight_; }
    int ViewTop() const { return viewTop_; }
    // The terminal's size (the view); the buffer grows to hold it.
    void SetViewSize(int columns, int rows);
    // Grows the buffer to at least that size (never shrinks).
    void GrowBuffer(int columns, int rows);
    // Places the view at the buffer's top-left corner.
    void PlaceView(int columns, int rows);
    // The whole buffer becomes the window.
    void ResetWindow();

    const TCell& Cell(int x, int y) const { return cells_[size_t(y) * size_t(width_) + size_t(x)]; }
    // The text of one buffer row (characters only), for tests.
    std::string RowText(int y) const;

    // Window (1-based buffer positions); false when invalid (then the whole buffer).
    bool SetWindow(int x1, int y1, int x2, int y2);
    int WindowLeft() const { return left_; }
    int WindowTop() const { return top_; }
    int WindowRight() const { return right_; }
    int WindowBottom() const { return bottom_; }
    bool WindowIsWholeBuffer() const;

    // Cursor.
    void MoveCursor(int x, int y);  // window position; outside: ignored
    int CursorColumn() const { return cursorX_; }
    int CursorRow() const { return cursorY_; }
    void ShowCursor(bool visible) { cursorVisible_ = visible; }
    bool CursorVisible() const { return cursorVisible_; }

    // Colours.
    uint8_t Attribute() const { return attr_; }
    void SetAttribute(uint8_t attr) { attr_ = attr; }
    void SetTextColor(uint8_t color) { attr_ = uint8_t((attr_ & 0xF0) | (color & 0x0F)); }
    void SetTextBackground(uint8_t color) { attr_ = uint8_t((attr_ & 0x0F) | ((color & 0x0F) << 4)); }

    // Window operations.
    void ClearWindow();
    void ClearToLineEnd();
    void InsertLine();
    void DeleteLine();
    void ClearBuffer();  // the whole buffer, cursor to the top-left cell

    // Text: WriteOut goes through the window writer while a window smaller
    // than the buffer is set; WriteText writes at the cursor like the console
    // itself (wrapping at the buffer's right edge).
    void WriteOut(const std::string& text);
    void WriteText(const std::string& text);

    // Bells rung (by BEL characters and tones) since the last TakeBells.
    int TakeBells() {
        int n = bells_;
        bells_ = 0;
        return n;
    }
    void Bell() { ++bells_; }

private:
    TCell& At(int x, int y) { return cells_[size_t(y) * size_t(width_) + size_t(x)]; }
    void SetCursor(int x, int y);  // absolute; keeps the cursor in view
    void ScrollWindowUp();         // the window's rows up by one, the bottom row blank
    void WindowNewLine();          // to the window's left edge on the next row, scrolling
    void ConsoleChar(uint8_t c);

    int width_, height_;
    int viewWidth_, viewHeight_, viewTop_ = 0;
    int left_ = 0, top_ = 0, right_ = 0, bottom_ = 0;
    int cursorX_ = 0, cursorY_ = 0;
    bool cursorVisible_ = true;
    uint8_t attr_ = 0x07;
    int bells_ = 0;
    std::vector<TCell> cells_;
};

}  // namespace vorlak
