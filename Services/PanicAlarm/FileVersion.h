// The version of the desktop program file (a PE image), read from its
// version resource: the fixed file version's major, minor, release and build.
//
// A small reader of our own over the image's bytes: the DOS header, the PE
// headers, the section table, three levels of the resource directory (type
// 16, the first name, the first language) and the fixed file information of
// the version block. Every offset and size is checked against the image
// before it is used, and the walk is bounded, so no input reads outside the
// image or loops.
//
// Threads: pure functions; ReadFileVersion only reads the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlak {

struct TFileVersion {
    uint16_t Major = 0, Minor = 0, Release = 0, Build = 0;
};

// True with the version when the image has a version resource with fixed
// file information; false for anything else (not a PE image, no resource,
// damaged tables).
bool ParseFileVersion(std::string_view image, TFileVersion& version);

enum class TFileVersionResult { Ok, Missing, NoVersion };

// Reads the file's version. Missing: no such file (or it cannot be opened);
// NoVersion: the file is there but has no readable version resource.
TFileVersionResult ReadFileVersion(const std::string& path, TFileVersion& version);

}  // namespace vorlak
