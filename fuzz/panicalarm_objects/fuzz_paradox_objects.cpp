// Drives the alarm-panel objects with arbitrary bytes: each input is a
// sequence of steps that create zones, partitions and panels, load their
// configuration and status sections (and whole binary forms) from the input,
// change ids and panel ids, and free objects in any order. After every step
// the model must hold together: every registered object alive, no panel over
// its limits, stored values within their rules, a zone on a panel's list
// pointing back at it; a section written and read into a new object of the
// class must give the same bytes. At the end everything is freed and the
// registries must be empty. AddressSanitizer catches a freed member still
// reached through a link.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Foundation/Common.h"
#include "PanicAlarm/ParadoxPanel.h"

using namespace vorlak;

namespace {

class Input {
public:
    Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    bool Empty() const { return pos_ >= n_; }
    uint8_t Byte() { return pos_ < n_ ? d_[pos_++] : 0; }
    int32_t Small() { return int32_t(Byte() % 8) - 1; }  // ids -1..6: collisions on purpose
    std::string Chunk() {
        size_t len = std::min<size_t>(Byte(), n_ - std::min(pos_, n_));
        std::string s(reinterpret_cast<const char*>(d_ + pos_), len);
        pos_ += len;
        return s;
    }

private:
    const uint8_t* d_;
    size_t n_;
    size_t pos_ = 0;
};

std::vector<TCustomSysObject*> Live() {
    auto& r = ParadoxRegistry();
    std::lock_guard lock(r.lock);
    std::vector<TCustomSysObject*> all;
    for (auto* o : r.zones) all.push_back(o);
    for (auto* o : r.partitions) all.push_back(o);
    for (auto* o : r.panels) all.push_back(o);
    return all;
}

std::string Save(TCustomSysObject* o, bool status) {
    TBufferProtocol b(64);
    if (status) o->SaveStatus(b);
    else o->SaveConfig(b);
    return b.Bytes();
}

// A section written, read into a new object of the class and written again.
template <class T>
std::string Rewrite(const std::string& bytes, bool status) {
    // a clone joins no registry and no panel, so it reads the sections alone
    auto copy = TCustomSysObject::CreateClone<T>(nullptr);
    TBufferProtocol in(bytes);
    if (status) copy->LoadStatus(in, in.GetSize());
    else copy->LoadConfig(in, in.GetSize());
    if (in.Remaining() != 0) std::abort();
    return Save(copy.get(), status);
}

// Reading may turn a Variant into the kind reading produces (Empty into
// Null, a 16-bit integer into a 32-bit one), so the first rewrite may differ
// from the original; from then on the bytes must stay the same.
template <class T>
void RoundTrip(TCustomSysObject* o) {
    for (bool status : {false, true}) {
        std::string once = Rewrite<T>(Save(o, status), status);
        std::string twice = Rewrite<T>(once, status);
        if (twice != once) {
            std::fprintf(stderr, "round trip of %s %s differs:\n", o->TypeName().c_str(), status ? "status" : "config");
            for (unsigned char c : once) std::fprintf(stderr, "%02X ", c);
            std::fprintf(stderr, "\n");
            for (unsigned char c : twice) std::fprintf(stderr, "%02X ", c);
            std::fprintf(stderr, "\n");
            std::abort();
        }
    }
}

void Check() {
    for (TCustomSysObject* o : Live()) {
        if (auto* z = dynamic_cast<TParadoxZone*>(o)) {
            if (z->Number() < 0 || z->Number() > 192) std::abort();
            if (z->Panel() && (z->Panel()->Id() != z->PanelId() || !z->Panel()->HasZone(z))) std::abort();
            RoundTrip<TParadoxZone>(z);
        } else if (auto* p = dynamic_cast<TParadoxPartition*>(o)) {
            if (p->Number() < 0 || p->Number() > 8) std::abort();
            if (p->Panel() && p->Panel()->Id() != p->PanelId()) std::abort();
            RoundTrip<TParadoxPartition>(p);
        } else if (auto* panel = dynamic_cast<TParadoxPanel*>(o)) {
            if (panel->ZoneCount() > 192 || panel->PartitionCount() > 8) std::abort();
            if (panel->Config7() > 1000 || panel->Config9() > 3600 || panel->Config12() < 1 || panel->Config12() > 10)
                std::abort();
            RoundTrip<TParadoxPanel>(panel);
        }
    }
}

TCustomSysObject* Pick(Input& in) {
    auto live = Live();
    if (live.empty()) return nullptr;
    return live[in.Byte() % live.size()];
}

void LoadSection(TCustomSysObject* o, const std::string& bytes, bool status) {
    TBufferProtocol b(bytes);
    if (status) o->LoadStatus(b, b.GetSize());
    else o->LoadConfig(b, b.GetSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    int steps = 0;
    while (!in.Empty() && ++steps < 64) {
        uint8_t op = in.Byte() % 9;
        try {
            switch (op) {
                case 0: {
                    auto* z = TCustomSysObject::Create<TParadoxZone>().release();
                    try {
                        LoadSection(z, in.Chunk(), false);
                    } catch (const Exception&) {
                    }
                    break;
                }
                case 1: {
                    auto* p = TCustomSysObject::Create<TParadoxPartition>().release();
                    p->SetId(in.Small());
                    try {
                        LoadSection(p, in.Chunk(), false);
                    } catch (const Exception&) {
                    }
                    break;
                }
                case 2: {
                    auto* p = TCustomSysObject::Create<TParadoxPanel>().release();
                    p->SetId(in.Small());
                    break;
                }
                case 3:
                    if (auto* o = Pick(in)) TCustomSysObject::Free(o);
                    break;
                case 4:
                    if (auto* o = Pick(in)) o->SetId(in.Small());
                    break;
                case 5:
                    if (auto* o = Pick(in)) {
                        int32_t id = in.Small();
                        if (auto* z = dynamic_cast<TParadoxZone*>(o)) z->SetPanelId(id);
                        else if (auto* p = dynamic_cast<TParadoxPartition*>(o)) p->SetPanelId(id);
                    }
                    break;
                case 6:
                    if (auto* o = Pick(in)) LoadSection(o, in.Chunk(), false);
                    break;
                case 7:
                    if (auto* o = Pick(in)) LoadSection(o, in.Chunk(), true);
                    break;
                case 8:
                    // a whole binary form into an object of any of the classes
                    if (auto* o = Pick(in)) {
                        TBufferProtocol b(in.Chunk());
                        o->LoadFromBuffer(b);
                    }
                    break;
            }
        } catch (const Exception&) {
        }
        Check();
    }
    // free whatever is left, panels first (they take their members along)
    for (;;) {
        auto live = Live();
        if (live.empty()) break;
        TCustomSysObject::Free(live.back());
    }
    auto& r = ParadoxRegistry();
    if (!r.zones.empty() || !r.partitions.empty() || !r.panels.empty()) std::abort();
    return 0;
}
