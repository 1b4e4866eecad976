// libFuzzer target: ROM texts as a node takes them. Oracles: a text that is not
// 16 characters giving 8 bytes is refused with "Invalid rom length" and
// changes nothing; any other is taken, and the node's flags tell a wrong CRC
// (16, and the node disabled) and an unsupported family (32), and never for a
// good ROM of a family the service reads.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Database/DBUtils.h"
#include "ServerNode.h"

using namespace vorlak;

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 40) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    auto node = TCustomSysObject::CreateLocalStatus<TServerNode>();
    node->SetId(1);
    const std::string before = node->Rom();
    std::vector<uint8_t> bytes = RomTextToBytes(text);
    bool wellFormed = text.size() == 16 && bytes.size() == 8;
    try {
        node->SetRom(text);
    } catch (const EDisplayError& e) {
        Check(!wellFormed || text == before);
        Check(std::string(e.what()) == "Invalid rom length");
        Check(node->Rom() == before);
        return 0;
    }
    if (text == before) return 0;
    Check(wellFormed);
    Check(node->Rom() == text);
    uint8_t crc = 0;
    Crc8Reset(crc);
    for (uint8_t b : bytes) Crc8Update(crc, b);
    bool badCrc = crc != 0, badFamily = !IsSupportedFamily(bytes[0]);
    uint8_t flags = node->StatusFlags();
    Check(bool(flags & nsBadCrc) == badCrc);
    Check(bool(flags & nsBadFamily) == badFamily);
    Check(node->Enabled() == !(badCrc || badFamily));
    return 0;
}
