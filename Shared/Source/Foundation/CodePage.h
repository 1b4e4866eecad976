// The system's 8-bit code page (Windows-1257) and UTF-8 at the edges.
#pragma once

#include <string>
#include <string_view>

namespace vorlak {

// UTF-8 text to the 8-bit code page; a character the code page lacks becomes '?'.
std::string Utf8ToAnsi(std::string_view utf8);
// 8-bit code page text to UTF-8 (for the terminal and syslog).
std::string AnsiToUtf8(std::string_view ansi);
// Short form for literals written in UTF-8 in the sources: Ansi("duomenų bazės klaida").
inline std::string Ansi(std::string_view utf8) { return Utf8ToAnsi(utf8); }

}  // namespace vorlak
