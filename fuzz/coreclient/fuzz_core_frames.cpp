// The core connection's frame reader: the bytes are what the core sent, read
// the way the polling thread reads them between commands and while it waits
// for a reply. A frame the scanner calls complete must parse; nothing may
// read past the bytes given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "CoreClient/ClientProtocol.h"

using namespace vorlak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    TFrameLimits limits;
    limits.MaxFrame = 1 << 20;
    limits.MaxItems = 1 << 12;
    size_t pos = 0;
    uint8_t awaited = size > 0 ? data[0] : 1;  // the sequence number a command waits for
    while (pos < all.size()) {
        std::string_view rest = all.substr(pos);
        TFrameScan s = ScanCoreFrame(rest, limits);
        if (s.Result == TScanResult::Malformed) break;  // the connection is closed
        if (s.Result == TScanResult::NeedMore) {
            if (s.Needed <= rest.size()) std::abort();  // it must ask for more than it has
            break;
        }
        if (s.Size < 2 || s.Size > rest.size()) std::abort();
        std::string frame(rest.substr(0, s.Size));
        if (s.Id == 0 && s.Kind == 2) {
            std::vector<std::unique_ptr<TVorCommand>> cmds;
            std::vector<std::unique_ptr<TVorEvent>> evs;
            try {
                ParseBatch(frame, 1, 0, cmds, evs);
            } catch (...) {
                std::abort();  // scanned complete but does not parse
            }
        } else if (s.Id == awaited && s.Kind == 3) {
            TBufferProtocol b(std::string_view(frame).substr(2));
            try {
                b.ReadString();
            } catch (...) {
                std::abort();
            }
        }
        if (s.DiscardAll) break;  // everything buffered is dropped
        pos += s.Size;
    }
    return 0;
}
