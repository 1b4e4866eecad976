/*
 * Reads the fixed file version out of a PE image's version resource. ReadFileVersion loads the
 * whole file into memory and hands the bytes to ParseFileVersion. The parser walks from the DOS
 * header to the PE headers, then the section table, then three resource-directory levels, and ends
 * at the fixed information of the version block. TImage does every read of the bytes: each
 * little-endian 16- or 32-bit read first checks its range and reports failure rather than reading
 * past the end. Any failed check makes the parse return false, and the version is assigned only
 * once every step has passed.
 */
#include "PanicAlarm/FileVersion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorlak {

namespace {

class TImage {
public:
    explicit TImage(std::string_view bytes) : b_(bytes) {}
    // The subtraction form cannot overflow: with 100 bytes, offset 98 and size 4 give 4 <= 2,
    // false, where offset + size could wrap round for huge values.
    bool Has(uint64_t offset, uint64_t size) const { return offset <= b_.size() && size <= b_.size() - offset; }
    bool U16(uint64_t offset, uint32_t& v) const {
        if (!Has(offset, 2)) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(b_.data() + offset);
        v = uint32_t(p[0]) | uint32_t(p[1]) << 8;
        return true;
    }
    bool U32(uint64_t offset, uint32_t& v) const {
        if (!Has(offset, 4)) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(b_.data() + offset);
        v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        return true;
    }

private:
    std::string_view b_;
};

struct TSection {
    uint32_t VirtualAddress, VirtualSize, RawSize, RawOffset;
};

constexpr uint32_t kResourceTypeVersion = 16;
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr uint32_t kMaxSections = 96;  // the format's own limit

// File offset of an RVA through the section table.
bool RvaToOffset(const TImage& img, uint64_t table, uint32_t count, uint32_t rva, uint64_t& offset) {
    // Section headers are 40 bytes apart and the four fields are read at 8, 12, 16 and 20 within
    // one; the first section whose file bytes cover the RVA wins, and a header outside the image
    // fails the whole lookup.
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t s = table + uint64_t(i) * 40;
        TSection sec{};
        if (!img.U32(s + 8, sec.VirtualSize) || !img.U32(s + 12, sec.VirtualAddress) || !img.U32(s + 16, sec.RawSize) ||
            !img.U32(s + 20, sec.RawOffset))
            return false;
        uint64_t extent = sec.RawSize;  // bytes present in the file
        // Only the raw bytes count: with VirtualAddress 0x3000, RawOffset 0x1400 and RawSize
        // 0x800, RVA 0x3120 maps to file offset 0x1520, while RVA 0x3900 matches nothing in this
        // section.
        if (rva >= sec.VirtualAddress && uint64_t(rva) - sec.VirtualAddress < extent) {
            offset = uint64_t(sec.RawOffset) + (rva - sec.VirtualAddress);
            return true;
        }
    }
    return false;
}

// The first entry of a resource directory (with id when wantId >= 0); its
// OffsetToData word.
bool DirectoryEntry(const TImage& img, uint64_t root, uint64_t dir, int64_t wantId, uint32_t& target) {
    uint32_t named = 0, ids = 0;
    if (!img.U16(dir + 12, named) || !img.U16(dir + 14, ids)) return false;
    uint64_t count = uint64_t(named) + ids;
    // One range check covers every 8-byte entry, so the unchecked reads in the loop stay inside
    // the image; count is at most 131070, which bounds the loop.
    if (!img.Has(dir + 16, count * 8)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t name = 0, data = 0;
        img.U32(dir + 16 + i * 8, name);
        img.U32(dir + 20 + i * 8, data);
        // With an id wanted, named entries (high bit set) and ids that differ are skipped; with
        // wantId -1 the very first entry is taken.
        if (wantId >= 0 && ((name & 0x80000000u) || name != uint64_t(wantId))) continue;
        target = data;
        (void)root;
        return true;
    }
    return false;
}

}  // namespace

bool ParseFileVersion(std::string_view bytes, TFileVersion& version) {
    TImage img(bytes);
    uint32_t mz = 0, lfanew = 0, sig = 0;
    // The image must start with the DOS signature and hold the PE signature at the offset stored
    // at 0x3C; the COFF header follows those four signature bytes.
    if (!img.U16(0, mz) || mz != 0x5A4D || !img.U32(0x3C, lfanew)) return false;
    if (!img.U32(lfanew, sig) || sig != 0x00004550) return false;
    uint64_t coff = uint64_t(lfanew) + 4;
    uint32_t sections = 0, optSize = 0, magic = 0;
    if (!img.U16(coff + 2, sections) || !img.U16(coff + 16, optSize)) return false;
    // A section count of zero or above kMaxSections ends the parse before the table size is
    // computed from it.
    if (sections == 0 || sections > kMaxSections) return false;
    uint64_t opt = coff + 20;
    if (!img.U16(opt, magic)) return false;
    uint64_t dirCountAt, dirsAt;
    // Only these two optional-header magic values are accepted; each keeps the data-directory
    // count and array at its own offset.
    if (magic == 0x10b) {
        dirCountAt = opt + 92;
        dirsAt = opt + 96;
    } else if (magic == 0x20b) {
        dirCountAt = opt + 108;
        dirsAt = opt + 112;
    } else {
        return false;
    }
    uint32_t dirCount = 0, resRva = 0, resSize = 0;
    if (!img.U32(dirCountAt, dirCount) || dirCount < 3) return false;
    // The entry read is the third data directory (index 2, at dirsAt + 16), so all 24 bytes up to
    // its end must fit within the declared optional-header size.
    if (dirsAt + 3 * 8 > opt + optSize) return false;  // the directory lies inside the optional header
    if (!img.U32(dirsAt + 16, resRva) || !img.U32(dirsAt + 20, resSize) || resRva == 0) return false;
    // The section table starts right after the optional header, at the size the header declares
    // rather than a fixed one.
    uint64_t table = opt + optSize;
    if (!img.Has(table, uint64_t(sections) * 40)) return false;
    uint64_t root = 0;
    if (!RvaToOffset(img, table, sections, resRva, root)) return false;

    // Three levels: type, name, language. Each step must go to a subdirectory
    // (the high bit) for the first two and to a data entry for the third.
    uint32_t entry = 0;
    if (!DirectoryEntry(img, root, root, kResourceTypeVersion, entry) || !(entry & 0x80000000u)) return false;
    // Offsets in the resource tree are relative to its root: the low 31 bits give the offset and
    // the high bit marks a subdirectory.
    uint64_t dir = root + (entry & 0x7FFFFFFFu);
    if (!DirectoryEntry(img, root, dir, -1, entry) || !(entry & 0x80000000u)) return false;
    dir = root + (entry & 0x7FFFFFFFu);
    if (!DirectoryEntry(img, root, dir, -1, entry) || (entry & 0x80000000u)) return false;
    // The third level yields a data entry holding the block's RVA and size; that RVA is mapped
    // through the sections like any other.
    uint64_t dataEntry = root + entry;
    uint32_t dataRva = 0, dataSize = 0;
    if (!img.U32(dataEntry, dataRva) || !img.U32(dataEntry + 4, dataSize)) return false;
    uint64_t block = 0;
    if (!RvaToOffset(img, table, sections, dataRva, block) || !img.Has(block, dataSize)) return false;

    // VS_VERSIONINFO: wLength, wValueLength, wType, the key "VS_VERSION_INFO"
    // in UTF-16 with its terminator, padding to 4 bytes, the fixed information.
    uint32_t length = 0, valueLength = 0;
    if (!img.U16(block, length) || !img.U16(block + 2, valueLength)) return false;
    // wLength may not claim more bytes than the data entry gives the block.
    if (length > dataSize) return false;
    static const char kKey[] = "VS_VERSION_INFO";
    uint64_t pos = block + 6;
    for (size_t i = 0; i <= std::strlen(kKey); ++i, pos += 2) {
        uint32_t ch = 0;
        if (!img.U16(pos, ch) || ch != uint32_t(static_cast<unsigned char>(kKey[i]))) return false;
    }
    // The key's 15 characters plus terminator are 16 UTF-16 units, ending 38 bytes into the block;
    // rounding up to a multiple of 4 puts the fixed information at block + 40.
    pos = block + ((pos - block + 3) & ~uint64_t(3));
    // The 52 bytes of fixed information must be declared in wValueLength and lie within wLength.
    if (valueLength < 52 || pos + 52 > block + length) return false;
    uint32_t signature = 0, ms = 0, ls = 0;
    if (!img.U32(pos, signature) || signature != kFixedInfoSignature) return false;
    if (!img.U32(pos + 8, ms) || !img.U32(pos + 12, ls)) return false;
    // The file version is two 32-bit words, each split into high and low halves: ms 0x00020005
    // gives Major 2 and Minor 5.
    version.Major = uint16_t(ms >> 16);
    version.Minor = uint16_t(ms & 0xFFFF);
    version.Release = uint16_t(ls >> 16);
    version.Build = uint16_t(ls & 0xFFFF);
    return true;
}

TFileVersionResult ReadFileVersion(const std::string& path, TFileVersion& version) {
    // Read, not mapped: a file shortened while it is being read must not end the program.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return TFileVersionResult::Missing;
    struct stat st {};
    // A path that is not a regular file, such as a directory, counts as Missing, the same as one
    // that cannot be opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return TFileVersionResult::Missing;
    }
    std::string image;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is retried; end of file or any other error ends the loop,
        // and whatever was read so far is parsed.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        image.append(chunk, size_t(n));
    }
    ::close(fd);
    return ParseFileVersion(image, version) ? TFileVersionResult::Ok : TFileVersionResult::NoVersion;
}

}  // namespace vorlak
