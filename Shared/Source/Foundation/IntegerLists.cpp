#include "Foundation/IntegerLists.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vorlak {

int CompareIntegers(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int CompareIntegerItems(TIntegerList& list, int32_t i, int32_t j) {
    return CompareIntegers(list.GetItem(i), list.GetItem(j));
}

// ---- blocked storage ----------------------------------------------------------

namespace detail {

size_t TBlockedEntries::Locate(int32_t index, int32_t& offset) const {
    size_t b = lastBlock_.load(std::memory_order_relaxed);
    if (b >= blocks_.size() || index < starts_[b] || index >= starts_[b] + int32_t(blocks_[b].size())) {
        auto it = std::upper_bound(starts_.begin(), starts_.end(), index);
        b = size_t(it - starts_.begin()) - 1;
        lastBlock_.store(b, std::memory_order_relaxed);
    }
    offset = index - starts_[b];
    return b;
}

TListEntry& TBlockedEntries::At(int32_t index) {
    int32_t offset;
    size_t b = Locate(index, offset);
    return blocks_[b][size_t(offset)];
}

void TBlockedEntries::Renumber(size_t fromBlock) {
    for (size_t k = fromBlock; k < blocks_.size(); ++k)
        starts_[k] = k == 0 ? 0 : starts_[k - 1] + int32_t(blocks_[k - 1].size());
}

void TBlockedEntries::PushBack(TListEntry entry) {
    if (blocks_.empty() || blocks_.back().size() >= kMaxBlock) {
        blocks_.emplace_back();
        blocks_.back().reserve(kMaxBlock);
        starts_.push_back(size_);
    }
    blocks_.back().push_back(entry);
    ++size_;
}

void TBlockedEntries::Insert(int32_t index, TListEntry entry) {
    if (index == size_) {
        PushBack(entry);
        return;
    }
    int32_t offset;
    size_t b = Locate(index, offset);
    auto& block = blocks_[b];
    block.insert(block.begin() + offset, entry);
    ++size_;
    if (block.size() > kMaxBlock) {
        std::vector<TListEntry> upper(block.begin() + ptrdiff_t(block.size() / 2), block.end());
        block.resize(block.size() / 2);
        blocks_.insert(blocks_.begin() + ptrdiff_t(b) + 1, std::move(upper));
        starts_.insert(starts_.begin() + ptrdiff_t(b) + 1, 0);
    }
    Renumber(b + 1);
}

void TBlockedEntries::Erase(int32_t index) {
    int32_t offset;
    size_t b = Locate(index, offset);
    auto& block = blocks_[b];
    block.erase(block.begin() + offset);
    --size_;
    if (block.empty()) {
        blocks_.erase(blocks_.begin() + ptrdiff_t(b));
        starts_.erase(starts_.begin() + ptrdiff_t(b));
        lastBlock_.store(0, std::memory_order_relaxed);
        Renumber(b);
    } else {
        Renumber(b + 1);
    }
}

void TBlockedEntries::Clear() {
    blocks_.clear();
    starts_.clear();
    size_ = 0;
    lastBlock_.store(0, std::memory_order_relaxed);
}

int32_t TBlockedEntries::LowerBound(int32_t value) const {
    // first block whose last value is not less than value
    size_t lo = 0, hi = blocks_.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (blocks_[mid].back().Value < value)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == blocks_.size()) return size_;
    const auto& block = blocks_[lo];
    auto it = std::lower_bound(block.begin(), block.end(), value,
                               [](const TListEntry& e, int32_t v) { return e.Value < v; });
    return starts_[lo] + int32_t(it - block.begin());
}

void TBlockedEntries::Reserve(int32_t count) {
    if (count > 0) blocks_.reserve(std::min<size_t>(size_t(count) / kMaxBlock + 1, 1u << 16));
}

}  // namespace detail

// ---- TIntegerList -----------------------------------------------------------------

void TIntegerList::CheckIndex(int32_t index, int32_t count) const {
    if (index < 0 || index >= count) throw EListError(Format("List index out of bounds (%d)", index));
}

void TIntegerList::DuplicateError(int32_t value) const {
    throw EListError(Format("List does not allow duplicates ($0%x)", unsigned(value)));
}

int32_t TIntegerList::GetCapacity() const { return std::max(capacity_, GetCount()); }

int32_t TIntegerList::GetItem(int32_t index) const {
    CheckIndex(index, GetCount());
    return entries_.At(index).Value;
}

void TIntegerList::InsertItem(int32_t index, int32_t value) {
    if (index < 0 || index > GetCount()) throw EListError(Format("List index out of bounds (%d)", index));
    entries_.Insert(index, {value, nullptr});
}

void TIntegerList::SetCapacity(int32_t n) {
    if (n < GetCount()) throw EListError(Format("List capacity out of bounds (%d)", n));
    capacity_ = n;
    entries_.Reserve(n);
}

void TIntegerList::SetCount(int32_t n) {
    if (n < 0) throw EListError(Format("List count out of bounds (%d)", n));
    while (GetCount() > n) entries_.Erase(GetCount() - 1);
    while (GetCount() < n) entries_.PushBack({0, nullptr});
}

void TIntegerList::SetItem(int32_t index, int32_t value) {
    CheckIndex(index, GetCount());
    entries_.At(index).Value = value;
}

void TIntegerList::SetSorted(bool value) {
    if (value == sorted_) return;
    if (value) Sort();
    sorted_ = value;
}


void TIntegerList::SetText(const std::string& text) {
    Clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        Add(StrToInt(text.substr(start, end - start)));
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
        start = end + 1;
    }
}

int32_t TIntegerList::Add(int32_t value) {
    if (!GetSorted()) {
        int32_t index = GetCount();
        InsertItem(index, value);
        return index;
    }
    int32_t index;
    if (Find(value, index)) {
        if (duplicates_ == dupIgnore) return index;
        if (duplicates_ == dupError) DuplicateError(value);
    }
    InsertItem(index, value);
    return index;
}

void TIntegerList::AddList(const TIntegerList& other) {
    int32_t want = GetCount() + other.GetCount();
    if (want > GetCapacity()) SetCapacity(want);
    int32_t n = other.GetCount();
    for (int32_t i = 0; i < n; ++i) Add(other.GetItem(i));
}

void TIntegerList::Assign(const TIntegerList& other) {
    if (&other == this) return;
    Clear();
    AddList(other);
}

void TIntegerList::Clear() {
    entries_.Clear();
    capacity_ = 0;
}

void TIntegerList::Delete(int32_t index) {
    CheckIndex(index, GetCount());
    entries_.Erase(index);
}

uint8_t* TIntegerList::DumpToMemory(uint8_t* p) const {
    int32_t n = GetCount();
    std::memcpy(p, &n, 4);
    p += 4;
    for (int32_t i = 0; i < n; ++i) {
        int32_t v = entries_.At(i).Value;
        std::memcpy(p, &v, 4);
        p += 4;
    }
    return p;
}

int32_t TIntegerList::Ensure(int32_t value) {
    int32_t index = IndexOf(value);
    if (index < 0) index = Add(value);
    return index;
}

void TIntegerList::Exchange(int32_t i, int32_t j) {
    CheckIndex(i, GetCount());
    CheckIndex(j, GetCount());
    std::swap(entries_.At(i), entries_.At(j));
}

bool TIntegerList::Find(int32_t value, int32_t& index) const {
    if (!GetSorted()) throw EAssertionFailed("Find only works on sorted lists!");
    // Values ascend, so the first place not below the value is the value's
    // place (the first of several equal ones) or where it would be inserted.
    index = entries_.LowerBound(value);
    return index < entries_.Size() && entries_.At(index).Value == value;
}

void TIntegerList::Insert(int32_t index, int32_t value) {
    if (GetSorted()) throw EListError("Cannot insert element in sorted list.");
    InsertItem(index, value);
}

bool TIntegerList::LoadFromStream(TStream& stream) {
    Clear();
    for (;;) {
        int32_t v;
        int32_t got = stream.Read(&v, 4);
        if (got == 4) {
            Add(v);
            continue;
        }
        return got <= 0;
    }
}

void TIntegerList::Move(int32_t from, int32_t to) {
    if (GetSorted()) throw EListError("Cannot move elements in sorted list.");
    if (from == to) return;
    CheckIndex(from, GetCount());
    CheckIndex(to, GetCount());
    detail::TListEntry e = entries_.At(from);
    entries_.Erase(from);
    entries_.Insert(to, e);
}

void TIntegerList::Remove(int32_t value) {
    int32_t index = IndexOf(value);
    if (index >= 0) Delete(index);
}

const uint8_t* TIntegerList::RestoreFromMemory(const uint8_t* p, size_t available) {
    if (available < 4) throw EListError("List image too short");
    int32_t n;
    std::memcpy(&n, p, 4);
    p += 4;
    if (n < 0 || size_t(n) > (available - 4) / 4) throw EListError(Format("Invalid list image count (%d)", n));
    if (GetCount() + int64_t(n) > GetCapacity() && GetCount() + int64_t(n) <= std::numeric_limits<int32_t>::max())
        SetCapacity(GetCount() + n);
    for (int32_t i = 0; i < n; ++i) {
        int32_t v;
        std::memcpy(&v, p, 4);
        p += 4;
        Add(v);
    }
    return p;
}

void TIntegerList::SaveToStream(TStream& stream) const {
    int32_t n = GetCount();
    for (int32_t i = 0; i < n; ++i) {
        int32_t v = entries_.At(i).Value;
        if (stream.Write(&v, 4) != 4) throw Exception("Stream write error");
    }
}

int32_t TIntegerList::IndexOf(int32_t value) const {
    if (GetSorted()) {
        int32_t index;
        return Find(value, index) ? index : -1;
    }
    int32_t n = GetCount();
    for (int32_t i = 0; i < n; ++i)
        if (entries_.At(i).Value == value) return i;
    return -1;
}

void TIntegerList::QuickSort(int32_t lo, int32_t hi, const TIntegerListCompare& compare) {
    while (lo < hi) {
        int32_t i = lo;
        int32_t j = hi;
        int32_t p = lo + (hi - lo) / 2;
        do {
            while (compare(*this, i, p) < 0) ++i;
            while (compare(*this, j, p) > 0) --j;
            if (i <= j) {
                if (i != j) Exchange(i, j);
                if (p == i)
                    p = j;
                else if (p == j)
                    p = i;
                ++i;
                --j;
            }
        } while (i <= j);
        // recurse into the smaller part, loop over the larger one
        if (j - lo < hi - i) {
            if (lo < j) QuickSort(lo, j, compare);
            lo = i;
        } else {
            if (i < hi) QuickSort(i, hi, compare);
            hi = j;
        }
    }
}

void TIntegerList::Sort(const TIntegerListCompare& compare) {
    if (!GetSorted() && GetCount() > 1) QuickSort(0, GetCount() - 1, compare);
}

std::string TIntegerList::GetDelimitedText(const std::string& separator, bool trailing) const {
    std::string r;
    int32_t n = GetCount();
    for (int32_t i = 0; i < n; ++i) {
        r += std::to_string(entries_.At(i).Value);
        if (trailing || i + 1 < n) r += separator;
    }
    return r;
}

std::vector<int32_t> TIntegerList::ToVector() const {
    std::vector<int32_t> r;
    int32_t n = GetCount();
    r.reserve(size_t(n));
    for (int32_t i = 0; i < n; ++i) r.push_back(entries_.At(i).Value);
    return r;
}

// ---- TIndexedObjectList -----------------------------------------------------------

int32_t TIndexedObjectList::Add(int32_t value) { return TIntegerList::Add(value); }

int32_t TIndexedObjectList::AddObject(int32_t value, void* object) {
    if (!GetSorted()) {
        int32_t index = GetCount();
        entries_.PushBack({value, object});
        return index;
    }
    int32_t index;
    if (Find(value, index)) {
        if (duplicates_ == dupIgnore) return index;
        if (duplicates_ == dupError) DuplicateError(value);
    }
    entries_.Insert(index, {value, object});
    return index;
}

void TIndexedObjectList::InsertObject(int32_t index, int32_t value, void* object) {
    if (GetSorted()) throw EListError("Cannot insert element in sorted list.");
    if (index < 0 || index > GetCount()) throw EListError(Format("List index out of bounds (%d)", index));
    entries_.Insert(index, {value, object});
}

bool TIndexedObjectList::FindObject(int32_t value, void*& object) const {
    int32_t index;
    if (Find(value, index)) {
        object = entries_.At(index).Object;
        return true;
    }
    return false;
}

void* TIndexedObjectList::GetObject(int32_t index) const {
    CheckIndex(index, GetCount());
    return entries_.At(index).Object;
}

void TIndexedObjectList::SetObject(int32_t index, void* object) {
    CheckIndex(index, GetCount());
    entries_.At(index).Object = object;
}

}  // namespace vorlak
