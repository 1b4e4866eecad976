// The console layer: a small text-console toolkit for the settings menu.
//
// State is process-wide (one console per process) and used only by the
// thread that runs the menu. The screen is a TScreenModel drawn on the
// terminal with escape sequences from terminfo (colours mapped from the
// console numbering below to the terminal's); keys are read in raw mode and
// decoded by TKeyDecoder. The clipboard is kept inside the process; a tone
// rings the terminal bell. The terminal is given its normal mode back by
// ConsoleDone, by every signal that would end the process (unless the
// program ignores or handles it) and on a crash.
//
// Colours: 0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown,
// 7 light grey, 8 dark grey, 9..14 the light forms of 1..6, 15 white.
// Window positions are 1-based and relative to the window's top-left cell.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Console/ScreenModel.h"

namespace vorlak {

// Initialisation and screen information.
void ConsoleInit();   // takes the terminal (raw mode, own screen) unless headless
void ConsoleDone();   // gives the terminal back (mode, screen, cursor, colours)
void ReadScreenInfo();
void GrowScreenBuffer(int columns, int rows);
void PlaceConsoleView(int columns, int rows);
int ScreenBufferWidth();
int ScreenBufferHeight();
int ConsoleViewWidth();
int ConsoleViewHeight();
int ConsoleIOError();  // errno of the last failed screen-information read, 0 if none

// Window and cursor.
void SetWindow(int x1, int y1, int x2, int y2);
void MoveCursor(int x, int y);
int CursorColumn();
int CursorRow();
void ClearWindow();
void ClearToLineEnd();
void InsertLine();
void DeleteLine();
void ShowCursor(bool visible);

// Colours.
void SetTextColor(uint8_t color);
void SetTextBackground(uint8_t color);
uint8_t GetTextColor();
uint8_t GetTextBackground();

// Text output (8-bit code-page text).
void WriteOut(const std::string& text);
void WriteText(const std::string& text);
void SetConsoleTitle(const std::string& title);
// Splits text into lines of at most width characters, at spaces where it
// can ('\n' starts a new line; a word longer than a line is cut).
std::vector<std::string> WrapText(const std::string& text, int width);

// The narrowest view the program can be drawn in (0: any). While the
// terminal is narrower, ReadKeyCode shows only text(columns) and drops the
// keys typed (Esc excepted); once it is wide enough again the screen is
// drawn anew.
void ConsoleSetMinimumWidth(int columns, std::function<std::string(int columns)> text);

// Keys: a one-byte code; an extended key gives 0 first and its second byte at
// the next call. The screen is brought up to date before waiting.
uint8_t ReadKeyCode();

// Tones (the terminal bell).
void Tone(int frequency, int duration);
void Sound(int frequency);
void NoSound();
void Delay(int ms);

// The process's clipboard.
void ClipboardSetText(const std::string& text);
std::string ClipboardGetText();

// ---- for tests ------------------------------------------------------------
// Runs the layer without a terminal: the view has the given size, keys come
// from the script (a code string as ReadKeyCode returns them); when the
// script is used up ReadKeyCode calls atEnd (once) and returns Esc.
void ConsoleSetHeadless(int columns, int rows, const std::string& keys,
                        std::function<void(const TScreenModel&)> atEnd = {});
void ConsoleClearHeadless();
// Tones sounded since the last call.
int ConsoleTakeTones();
// The screen model (read-only use).
const TScreenModel& ConsoleScreen();

}  // namespace vorlak
