// The few terminfo look-ups the console layer needs, kept in one place
// (the terminfo header defines macros with common names).
#pragma once

#include <string>
#include <vector>

namespace vorlak {

// Reads string capabilities (absent ones give "") and the number of colours
// of a terminal type (nullptr: $TERM). Returns false when the type is unknown.
bool ReadTerminfo(const char* term, const std::vector<std::string>& names, std::vector<std::string>& values,
                  int& colors);
// A parameterised capability with up to two numbers filled in.
std::string TermParam(const std::string& cap, int a, int b = 0);

}  // namespace vorlak
