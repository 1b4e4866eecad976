/*
 * Keeps an in-memory copy of a console: a screen buffer of cells, a visible view onto it, a cursor
 * and a text window inside the buffer. Coordinates held in fields are 0-based, while SetWindow and
 * MoveCursor take 1-based window coordinates. WriteOut picks one of two writers: when the window
 * covers the whole buffer it passes each byte to ConsoleChar, which wraps at the buffer's edge;
 * otherwise text wraps and scrolls inside the window. Each cursor move goes through SetCursor,
 * which also scrolls the view to keep the cursor visible.
 */
#include "Console/ScreenModel.h"

#include <algorithm>

namespace vorlak {

TScreenModel::TScreenModel(int columns, int rows)
    : width_(std::max(columns, 1)), height_(std::max(rows, 1)), viewWidth_(width_), viewHeight_(height_) {
    // Width and height are already at least 1, so the buffer is never empty.
    cells_.assign(size_t(width_) * size_t(height_), TCell{' ', attr_});
    ResetWindow();
}

void TScreenModel::SetViewSize(int columns, int rows) {
    viewWidth_ = std::max(columns, 1);
    viewHeight_ = std::max(rows, 1);
    // The buffer only grows, never shrinks, so it is at least as large as the view.
    GrowBuffer(viewWidth_, viewHeight_);
    // Keeps the view inside the buffer, e.g. height 25, view 10 and viewTop_ 20 gives 15.
    viewTop_ = std::clamp(viewTop_, 0, std::max(0, height_ - viewHeight_));
}

void TScreenModel::GrowBuffer(int columns, int rows) {
    int w = std::max(width_, columns), h = std::max(height_, rows);
    if (w == width_ && h == height_) return;
    // Checked before width_ and height_ change, so a window that covered the old buffer is widened
    // to the new one, while a smaller window is kept as it was.
    bool whole = WindowIsWholeBuffer();
    std::vector<TCell> cells(size_t(w) * size_t(h), TCell{' ', attr_});
    // The copy runs before cells_, width_ and height_ are replaced, so it reads the old contents
    // with the old bounds.
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) cells[size_t(y) * size_t(w) + size_t(x)] = Cell(x, y);
    cells_.swap(cells);
    width_ = w;
    height_ = h;
    if (whole) ResetWindow();
}

void TScreenModel::PlaceView(int columns, int rows) {
    viewTop_ = 0;
    (void)columns;
    (void)rows;
}

void TScreenModel::ResetWindow() {
    left_ = 0;
    top_ = 0;
    right_ = width_ - 1;
    bottom_ = height_ - 1;
}

bool TScreenModel::WindowIsWholeBuffer() const {
    return left_ == 0 && top_ == 0 && right_ == width_ - 1 && bottom_ == height_ - 1;
}

std::string TScreenModel::RowText(int y) const {
    std::string s;
    for (int x = 0; x < width_; ++x) s += char(Cell(x, y).Char);
    return s;
}

bool TScreenModel::SetWindow(int x1, int y1, int x2, int y2) {
    // Inclusive and 1-based; a window needs at least two columns but may be a single row. Anything
    // out of range resets the window to the whole buffer and returns false.
    if (1 <= x1 && x1 < x2 && x2 <= width_ && 1 <= y1 && y1 <= y2 && y2 <= height_) {
        left_ = x1 - 1;
        top_ = y1 - 1;
        right_ = x2 - 1;
        bottom_ = y2 - 1;
        return true;
    }
    ResetWindow();
    return false;
}

void TScreenModel::SetCursor(int x, int y) {
    cursorX_ = std::clamp(x, 0, width_ - 1);
    cursorY_ = std::clamp(y, 0, height_ - 1);
    // The view follows the cursor, as a console window scrolls to show it.
    if (cursorY_ < viewTop_) viewTop_ = cursorY_;
    else if (cursorY_ >= viewTop_ + viewHeight_) viewTop_ = cursorY_ - viewHeight_ + 1;
}

void TScreenModel::MoveCursor(int x, int y) {
    // Window-relative, e.g. left_ 10, top_ 5 and MoveCursor(1, 1) put the cursor at (10, 5);
    // positions outside the window are ignored.
    int ax = left_ + x - 1, ay = top_ + y - 1;
    if (x < 1 || y < 1 || ax > right_ || ay > bottom_) return;
    SetCursor(ax, ay);
}

void TScreenModel::ClearBuffer() {
    std::fill(cells_.begin(), cells_.end(), TCell{' ', attr_});
    SetCursor(0, 0);
}

void TScreenModel::ClearWindow() {
    for (int y = top_; y <= bottom_; ++y)
        for (int x = left_; x <= right_; ++x) At(x, y) = TCell{' ', attr_};
    SetCursor(left_, top_);
}

void TScreenModel::ClearToLineEnd() {
    if (cursorY_ < top_ || cursorY_ > bottom_) return;
    for (int x = std::max(cursorX_, left_); x <= right_; ++x) At(x, cursorY_) = TCell{' ', attr_};
}

void TScreenModel::InsertLine() {
    if (cursorY_ < top_ || cursorY_ > bottom_) return;
    // The window's bottom row is lost; the cursor row becomes blank.
    for (int y = bottom_; y > cursorY_; --y)
        for (int x = left_; x <= right_; ++x) At(x, y) = At(x, y - 1);
    for (int x = left_; x <= right_; ++x) At(x, cursorY_) = TCell{' ', attr_};
}

void TScreenModel::DeleteLine() {
    if (cursorY_ < top_ || cursorY_ > bottom_) return;
    for (int y = cursorY_; y < bottom_; ++y)
        for (int x = left_; x <= right_; ++x) At(x, y) = At(x, y + 1);
    for (int x = left_; x <= right_; ++x) At(x, bottom_) = TCell{' ', attr_};
}

void TScreenModel::ScrollWindowUp() {
    for (int y = top_; y < bottom_; ++y)
        for (int x = left_; x <= right_; ++x) At(x, y) = At(x, y + 1);
    for (int x = left_; x <= right_; ++x) At(x, bottom_) = TCell{' ', attr_};
}

void TScreenModel::WindowNewLine() {
    // At or below the window's bottom edge the window scrolls rather than the cursor moving down.
    if (cursorY_ >= bottom_) {
        ScrollWindowUp();
        SetCursor(left_, bottom_);
    } else {
        SetCursor(left_, cursorY_ + 1);
    }
}

void TScreenModel::WriteOut(const std::string& text) {
    if (WindowIsWholeBuffer()) {
        WriteText(text);
        return;
    }
    // The window writer: text wraps at the window's right edge and scrolls
    // inside the window.
    const int windowWidth = right_ - left_ + 1;
    // Characters are collected in line until the window's right edge is reached; flush then draws
    // them at the cursor and wraps when the row is full.
    int columnsLeft = right_ - cursorX_ + 1;
    std::string line;
    auto flush = [&] {
        if (!line.empty()) {
            int x = cursorX_;
            for (char c : line)
                if (x <= right_) At(x++, cursorY_) = TCell{uint8_t(c), attr_};
            bool filled = x > right_;
            line.clear();
            if (filled) WindowNewLine();
            else SetCursor(x, cursorY_);
        } else if (columnsLeft <= 0) {
            WindowNewLine();
        }
        columnsLeft = right_ - cursorX_ + 1;
    };
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && columnsLeft >= 1) {
            uint8_t c = uint8_t(text[i++]);
            switch (c) {
            case 7:
                Bell();
                break;
            case 8:
                // Backspace removes only characters not yet drawn; the cursor does not move back.
                if (!line.empty()) {
                    line.pop_back();
                    ++columnsLeft;
                }
                break;
            case 9: {
                // Tab stops are counted from the start of the pending line, not from the column,
                // e.g. three pending characters give five spaces.
                int spaces = 8 - int(line.size() % 8);
                spaces = std::min(spaces, columnsLeft);
                line.append(size_t(spaces), ' ');
                columnsLeft -= spaces;
                break;
            }
            case 10:
                flush();
                SetCursor(left_, cursorY_);
                WindowNewLine();
                columnsLeft = windowWidth;
                break;
            case 13:
                flush();
                SetCursor(left_, cursorY_);
                columnsLeft = windowWidth;
                break;
            default:
                line += char(c);
                --columnsLeft;
            }
        }
        flush();
    }
}

void TScreenModel::ConsoleChar(uint8_t c) {
    switch (c) {
    case 7:
        Bell();
        return;
    case 8:
        if (cursorX_ > 0) SetCursor(cursorX_ - 1, cursorY_);
        return;
    case 9: {
        // Capped at the last column, so a tab near the edge stops there.
        int next = std::min((cursorX_ / 8 + 1) * 8, width_ - 1);
        while (cursorX_ < next) {
            At(cursorX_, cursorY_) = TCell{' ', attr_};
            SetCursor(cursorX_ + 1, cursorY_);
        }
        return;
    }
    case 13:
        SetCursor(0, cursorY_);
        return;
    case 10:
        // On the last row a line feed does nothing: this writer never scrolls.
        if (cursorY_ + 1 < height_) SetCursor(cursorX_, cursorY_ + 1);
        return;
    default:
        At(cursorX_, cursorY_) = TCell{c, attr_};
        // At the last cell of the buffer the character is overwritten in place and the cursor
        // stays.
        if (cursorX_ + 1 < width_) SetCursor(cursorX_ + 1, cursorY_);
        else if (cursorY_ + 1 < height_) SetCursor(0, cursorY_ + 1);  // the console wraps at the buffer's edge
    }
}

void TScreenModel::WriteText(const std::string& text) {
    // An empty text writes a line break (CR then LF).
    if (text.empty()) {
        ConsoleChar(13);
        ConsoleChar(10);
        return;
    }
    for (char c : text) ConsoleChar(uint8_t(c));
}

}  // namespace vorlak
