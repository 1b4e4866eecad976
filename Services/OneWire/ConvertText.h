// Text helpers the 1-Wire units share: integer conversion with the run-time
// library's error, and the splitter the serial address is parsed with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Foundation/Utilities.h"

namespace vorlak {

// Text that should be a number and is not: "'%s' is not a valid integer value".
class EConvertError : public Exception {
    using Exception::Exception;
};

// Decimal (optionally signed, leading blanks allowed) or hexadecimal with "$" or "0x";
// the whole text must be the number and fit 32 bits, else EConvertError.
int32_t StrToInt(const std::string& text);
// StrToInt, or Default when the text is not a number.
int32_t StrToIntDef(const std::string& text, int32_t defaultValue);

// Splits Text at every occurrence of Delimiter. Empty text or MaxCount < 0: no
// parts; empty delimiter: the whole text. MaxCount > 0 limits the number of
// parts (the last one holds the rest). Empty parts are kept: "a//b" at "/"
// gives "a", "", "b"; "1-" at "-" gives "1", "".
std::vector<std::string> Split(const std::string& delimiter, const std::string& text, int32_t maxCount = 0);

}  // namespace vorlak
