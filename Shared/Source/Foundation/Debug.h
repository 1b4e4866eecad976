// Debug output: free-form texts to a local debug viewer, only when enabled.
#pragma once

#include <string>

namespace vorlak {

// Sends one text (8-bit bytes) to the viewer of this program, when debug output is on.
void DebugOut(const std::string& text);
// printf-style form of DebugOut.
void DebugFmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Turns debug output on for the rest of the process.
void DebugEnable();
bool DebugEnabled();

}  // namespace vorlak
