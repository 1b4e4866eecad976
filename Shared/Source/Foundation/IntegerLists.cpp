/*
 * Integer lists with an optional object pointer per entry, stored in blocks of at most kMaxBlock
 * entries. TBlockedEntries keeps the blocks, each block's last value (lasts_) for sorted searches,
 * and a binary indexed tree of block sizes for index-to-block lookups. A cursor caches the block
 * found last. TIntegerList adds bounds checks, sorted-order rules and duplicate handling, and
 * TIndexedObjectList adds the object pointers. A version counter lets a search hint from
 * FindObject skip the search in a following AddObject when nothing changed in between.
 */
#include "Foundation/IntegerLists.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vorlak {

int CompareIntegers(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Default comparison for Sort: by the values at the two indexes.
int CompareIntegerItems(TIntegerList& list, int32_t i, int32_t j) {
    return CompareIntegers(list.GetItem(i), list.GetItem(j));
}

// ---- blocked storage ----------------------------------------------------------

namespace detail {

// ---- one block ----

void TBlockedEntries::TBlock::Insert(int32_t offset, TListEntry entry) {
    int32_t* v = Values();
    void** o = Objects();
    // Entries occupy slots head to head+count-1, and an insert shifts the shorter side, using the
    // room in front when there is any. Example: head 10, count 20, offset 3 moves three entries
    // one slot down and leaves head at 9.
    const bool roomInFront = head > 0, roomBehind = head + count < kMaxBlock;
    if (roomInFront && (offset < count - offset || !roomBehind)) {
        // the front part moves one place into the room in front
        std::copy(v, v + offset, v - 1);
        std::copy(o, o + offset, o - 1);
        --head;
        --v;
        --o;
    } else {
        std::copy_backward(v + offset, v + count, v + count + 1);
        std::copy_backward(o + offset, o + count, o + count + 1);
    }
    // When the front moved, v and o were moved back with it, so offset still names the new entry's
    // slot.
    v[offset] = entry.Value;
    o[offset] = entry.Object;
    ++count;
}

void TBlockedEntries::TBlock::Erase(int32_t offset) {
    int32_t* v = Values();
    void** o = Objects();
    // An erase likewise closes the gap from the shorter side; closing it from the front moves head
    // up by one.
    if (offset < count - 1 - offset) {
        std::copy_backward(v, v + offset, v + offset + 1);
        std::copy_backward(o, o + offset, o + offset + 1);
        ++head;
    } else {
        std::copy(v + offset + 1, v + count, v + offset);
        std::copy(o + offset + 1, o + count, o + offset);
    }
    --count;
}

void TBlockedEntries::TBlock::Centre() {
    // Centres the entries in the block's storage so later inserts have room on both sides; memmove
    // is used because the old and new ranges can overlap.
    const int32_t to = (kMaxBlock - count) / 2;
    if (to == head) return;
    std::memmove(data->values + to, Values(), size_t(count) * sizeof(int32_t));
    std::memmove(data->objects + to, Objects(), size_t(count) * sizeof(void*));
    head = to;
}

// ---- block positions ----

namespace {
// The lowest set bit of i in two's complement, for example 4 for 12; the step size of the
// block-size tree.
inline size_t LowBit(size_t i) { return i & (~i + 1); }

// The first of n ascending values that is not less than value (n when none
// is). Without a branch on the comparisons, which a search for values in no
// order would mispredict at every step.
size_t LowerBoundOf(const int32_t* values, size_t n, int32_t value) {
    // Each step keeps the upper half when the last value of the lower half is below value, until
    // one candidate is left. Example: {1,3,5,7} and 5: lo goes 0, 2, 2, and values[2] is not below
    // 5, giving 2.
    if (n == 0) return 0;
    size_t lo = 0;
    while (n > 1) {
        size_t half = n / 2;
        lo += values[lo + half - 1] < value ? half : 0;
        n -= half;
    }
    return lo + (values[lo] < value ? 1 : 0);
}
}  // namespace

void TBlockedEntries::RebuildTree() {
    const size_t n = blocks_.size();
    tree_.assign(n + 1, 0);
    // tree_[i] holds the entry count of blocks i-LowBit(i) to i-1 (0-based), and tree_[0] is
    // unused. Each node adds its sum to its parent, so the whole tree is built in one pass.
    for (size_t i = 1; i <= n; ++i) {
        tree_[i] += blocks_[i - 1].Count();
        size_t parent = i + LowBit(i);
        if (parent <= n) tree_[parent] += tree_[i];
    }
}

void TBlockedEntries::TreeAdd(size_t block, int32_t delta) {
    // Adds delta to every node whose range covers the block.
    for (size_t i = block + 1; i < tree_.size(); i += LowBit(i)) tree_[i] += delta;
}

int32_t TBlockedEntries::StartOf(size_t block) const {
    int32_t sum = 0;
    // The sum of the counts of all blocks before block, which is the index of the block's first
    // entry.
    for (size_t i = block; i > 0; i -= LowBit(i)) sum += tree_[i];
    return sum;
}

size_t TBlockedEntries::Locate(int32_t index, int32_t& offset) const {
    // The first block needs neither the cursor nor the tree (a list taken
    // from its start, and the look-ahead of such a walk, read only there).
    if (!blocks_.empty() && index < blocks_[0].Count()) {
        offset = index;
        return 0;
    }
    // cursor_ packs block+1 in the upper 32 bits and that block's start index in the lower 32, and
    // 0 means no cursor. It is a relaxed atomic because const lookups store into it.
    uint64_t c = cursor_.load(std::memory_order_relaxed);
    if (c != 0) {
        size_t b = size_t(c >> 32) - 1;
        int32_t start = int32_t(uint32_t(c));
        if (b < blocks_.size() && index >= start) {
            int32_t n = blocks_[b].Count();
            if (index < start + n) {
                offset = index - start;
                return b;
            }
            // the next block, for a walk in index order
            if (b + 1 < blocks_.size() && index < start + n + blocks_[b + 1].Count()) {
                offset = index - start - n;
                cursor_.store(uint64_t(b + 2) << 32 | uint32_t(start + n), std::memory_order_relaxed);
                return b + 1;
            }
        }
    }
    // descend the tree: the last block whose start is not past index
    size_t pos = 0;
    int32_t rest = index;
    // Binary lifting over the tree finds the last block whose start is not past index, and rest
    // ends as the offset. Example: counts {4,6,5} and index 7: step 2 finds tree_[2]=10 too big,
    // step 1 takes tree_[1]=4, giving block 1 with offset 3.
    size_t step = 1;
    while (step * 2 < tree_.size()) step *= 2;
    for (; step > 0; step /= 2) {
        if (pos + step < tree_.size() && tree_[pos + step] <= rest) {
            pos += step;
            rest -= tree_[pos];
        }
    }
    offset = rest;
    // The found block and its start are remembered for the next call.
    cursor_.store(uint64_t(pos + 1) << 32 | uint32_t(index - rest), std::memory_order_relaxed);
    return pos;
}

// There is no bounds check here; TIntegerList checks the index before calling.
int32_t TBlockedEntries::Value(int32_t index) const {
    int32_t offset;
    return blocks_[Locate(index, offset)].Values()[offset];
}

void* TBlockedEntries::Object(int32_t index) const {
    int32_t offset;
    return blocks_[Locate(index, offset)].Objects()[offset];
}

TListEntry TBlockedEntries::At(int32_t index) const {
    int32_t offset;
    const TBlock& block = blocks_[Locate(index, offset)];
    return {block.Values()[offset], block.Objects()[offset]};
}

void TBlockedEntries::SetValue(int32_t index, int32_t value) {
    int32_t offset;
    size_t b = Locate(index, offset);
    blocks_[b].Values()[offset] = value;
    // A new value can change the block's last value, so lasts_ is refreshed, and version_ moves on
    // so an earlier search hint is not reused.
    RefreshLast(b);
    ++version_;
}

void TBlockedEntries::SetObject(int32_t index, void* object) {
    int32_t offset;
    // Objects take no part in ordering, so neither lasts_ nor version_ changes.
    blocks_[Locate(index, offset)].Objects()[offset] = object;
}

void TBlockedEntries::Swap(int32_t i, int32_t j) {
    int32_t oi, oj;
    size_t b = Locate(i, oi);
    size_t c = Locate(j, oj);
    TBlock& bi = blocks_[b];
    TBlock& bj = blocks_[c];
    std::swap(bi.Values()[oi], bj.Values()[oj]);
    std::swap(bi.Objects()[oi], bj.Objects()[oj]);
    RefreshLast(b);
    // Both blocks are refreshed, since the swap may change the last value of either.
    RefreshLast(c);
    ++version_;
}

// ---- changes ----

void TBlockedEntries::PushBack(TListEntry entry) {
    // A new block is needed when the last block has no free slot after its last entry, even if it
    // has room in front.
    if (blocks_.empty() || blocks_.back().head + blocks_.back().count == kMaxBlock) {
        blocks_.emplace_back();
        blocks_.back().data.reset(new TBlockData);  // left uninitialised: only entries are read
        lasts_.push_back(entry.Value);
        // the new node covers blocks (i - lowbit(i), i]; all but the new one are counted already
        size_t i = blocks_.size();
        // i is the new block's tree node. Example: when a fourth block is added, i is 4 and
        // covered is the total of the first three blocks; the TreeAdd below then counts the new
        // entry.
        int32_t covered = StartOf(i - 1) - StartOf(i - LowBit(i));
        tree_.push_back(covered);
    }
    TBlock& block = blocks_.back();
    block.Values()[block.count] = entry.Value;
    block.Objects()[block.count] = entry.Object;
    ++block.count;
    lasts_.back() = entry.Value;
    TreeAdd(blocks_.size() - 1, 1);
    ++size_;
    ++version_;
}

int32_t TBlockedEntries::InsertAt(size_t b, int32_t offset, TListEntry entry) {
    // The index is computed before any change; it is what the caller gets back.
    const int32_t index = StartOf(b) + offset;
    ++size_;
    if (blocks_[b].Count() < kMaxBlock) {
        blocks_[b].Insert(offset, entry);
        RefreshLast(b);
        TreeAdd(b, 1);
        Changed();
        return index;
    }
    // A full block splits first: its upper half becomes a block of its own,
    // and both halves go to the middle of their blocks, leaving room on
    // either side for the inserts to come.
    TBlock upper;
    upper.data.reset(new TBlockData);
    {
        TBlock& lower = blocks_[b];
        // keep entries stay in the lower block and the rest move into a new, centred block. An
        // offset equal to keep goes at the end of the lower block.
        const int32_t keep = kMaxBlock / 2;
        upper.count = lower.count - keep;
        upper.head = (kMaxBlock - upper.count) / 2;
        std::copy(lower.Values() + keep, lower.Values() + lower.count, upper.Values());
        std::copy(lower.Objects() + keep, lower.Objects() + lower.count, upper.Objects());
        lower.count = keep;
        lower.Centre();
        if (offset <= keep) {
            lower.Insert(offset, entry);
        } else {
            upper.Insert(offset - keep, entry);
        }
    }
    const int32_t upperLast = upper.LastValue();
    // Inserting a block shifts the tree position of every later block, so the whole tree is
    // rebuilt instead of updated.
    blocks_.insert(blocks_.begin() + ptrdiff_t(b) + 1, std::move(upper));
    RefreshLast(b);
    lasts_.insert(lasts_.begin() + ptrdiff_t(b) + 1, upperLast);
    RebuildTree();
    Changed();
    return index;
}

void TBlockedEntries::Insert(int32_t index, TListEntry entry) {
    // An index equal to the size appends, because Locate only finds existing entries.
    if (index == size_) {
        PushBack(entry);
        return;
    }
    int32_t offset;
    size_t b = Locate(index, offset);
    InsertAt(b, offset, entry);
}

void TBlockedEntries::Erase(int32_t index) {
    int32_t offset;
    size_t b = Locate(index, offset);
    TBlock& block = blocks_[b];
    block.Erase(offset);
    --size_;
    // An emptied block is removed together with its lasts_ entry, and the tree is rebuilt for the
    // shift.
    if (block.Count() == 0) {
        blocks_.erase(blocks_.begin() + ptrdiff_t(b));
        lasts_.erase(lasts_.begin() + ptrdiff_t(b));
        RebuildTree();
    } else {
        RefreshLast(b);
        TreeAdd(b, -1);
    }
    Changed();
}

void TBlockedEntries::Clear() {
    blocks_.clear();
    lasts_.clear();
    // tree_ keeps its unused slot 0.
    tree_.assign(1, 0);
    size_ = 0;
    Changed();
}

// ---- search ----

size_t TBlockedEntries::LowerBoundBlock(int32_t value, int32_t& offset) const {
    offset = 0;
    // When the list is empty or every value is smaller, the result is blocks_.size() with offset
    // 0. The search relies on lasts_ ascending, which holds while the list keeps sorted order.
    if (blocks_.empty() || lasts_.back() < value) return blocks_.size();
    // the first block whose last value is not less than value
    size_t b = LowerBoundOf(lasts_.data(), lasts_.size(), value);
    const TBlock& block = blocks_[b];
    // The block's values are most likely not in the cache (searches in no
    // order visit the blocks in no order): ask for all their lines at once
    // rather than wait for each line the search comes to in turn.
    const char* line = reinterpret_cast<const char*>(block.Values());
    const char* end = reinterpret_cast<const char*>(block.Values() + block.Count());
    // One prefetch is issued per 64-byte line.
    for (; line < end; line += 64) __builtin_prefetch(line);
    offset = int32_t(LowerBoundOf(block.Values(), size_t(block.Count()), value));
    return b;
}

int32_t TBlockedEntries::LowerBound(int32_t value) const {
    int32_t offset;
    size_t b = LowerBoundBlock(value, offset);
    // A value above every entry maps to the list size, the append position.
    return b == blocks_.size() ? size_ : StartOf(b) + offset;
}

bool TBlockedEntries::FindValue(int32_t value, void*& object, TSearchHint* hint) const {
    int32_t offset;
    size_t b = LowerBoundBlock(value, offset);
    // The hint records where the value is or would go and the current version_, even when the
    // value is not found, for a following InsertSorted.
    if (hint) *hint = TSearchHint{value, b, offset, version_};
    if (b == blocks_.size()) return false;
    const TBlock& block = blocks_[b];
    if (block.Values()[offset] != value) return false;
    object = block.Objects()[offset];
    return true;
}

int32_t TBlockedEntries::InsertSorted(TListEntry entry, bool acceptDuplicate, bool& found, const TSearchHint* hint) {
    int32_t offset;
    size_t b;
    // A hint is trusted only for the same value and an unchanged version_; otherwise the search
    // runs again.
    if (hint && hint->Version == version_ && hint->Value == entry.Value) {
        b = hint->Block;
        offset = hint->Offset;
    } else {
        b = LowerBoundBlock(entry.Value, offset);
    }
    found = b < blocks_.size() && blocks_[b].Values()[offset] == entry.Value;
    // Without acceptDuplicate an existing value is not inserted, and its index is returned with
    // found set. With acceptDuplicate the new entry goes before the equal ones.
    if (found && !acceptDuplicate) return StartOf(b) + offset;
    if (b == blocks_.size()) {
        int32_t index = size_;
        PushBack(entry);
        return index;
    }
    return InsertAt(b, offset, entry);
}

void TBlockedEntries::Reserve(int32_t count) {
    if (count <= 0) return;
    // One block per kMaxBlock entries, plus one, capped at 65536 blocks.
    const size_t n = std::min<size_t>(size_t(count) / size_t(kMaxBlock) + 1, 1u << 16);
    blocks_.reserve(n);
    lasts_.reserve(n);
    tree_.reserve(n + 1);
}

}  // namespace detail

// ---- TIntegerList -----------------------------------------------------------------

void TIntegerList::CheckIndex(int32_t index, int32_t count) const {
    if (index < 0 || index >= count) throw EListError(Format("List index out of bounds (%d)", index));
}

void TIntegerList::DuplicateError(int32_t value) const {
    throw EListError(Format("List does not allow duplicates ($0%x)", unsigned(value)));
}

// Capacity is only a reservation hint and is never reported below the count.
int32_t TIntegerList::GetCapacity() const { return std::max(capacity_, GetCount()); }

int32_t TIntegerList::GetItem(int32_t index) const {
    CheckIndex(index, GetCount());
    return entries_.Value(index);
}

void TIntegerList::InsertItem(int32_t index, int32_t value) {
    // index may equal the count, which appends.
    if (index < 0 || index > GetCount()) throw EListError(Format("List index out of bounds (%d)", index));
    entries_.Insert(index, {value, nullptr});
}

void TIntegerList::SetCapacity(int32_t n) {
    if (n < GetCount()) throw EListError(Format("List capacity out of bounds (%d)", n));
    capacity_ = n;
    entries_.Reserve(n);
}

void TIntegerList::SetCount(int32_t n) {
    // The list shrinks from the end, and grows by appending entries of value 0 with no object, one
    // at a time.
    if (n < 0) throw EListError(Format("List count out of bounds (%d)", n));
    while (GetCount() > n) entries_.Erase(GetCount() - 1);
    while (GetCount() < n) entries_.PushBack({0, nullptr});
}

void TIntegerList::SetItem(int32_t index, int32_t value) {
    CheckIndex(index, GetCount());
    entries_.SetValue(index, value);
}

void TIntegerList::SetSorted(bool value) {
    if (value == sorted_) return;
    // Sort runs before sorted_ is set, because Sort does nothing on a list already flagged sorted.
    // Turning sorting off keeps the current order.
    if (value) Sort();
    sorted_ = value;
}


void TIntegerList::SetText(const std::string& text) {
    Clear();
    size_t start = 0;
    while (start < text.size()) {
        // A line ends at CR, LF or CR LF, and a CR LF pair counts as one break. Example:
        // "1\r\n2\n" adds 1 and 2, and the final break adds nothing.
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
    // Find gives the insertion index even when the value is absent; with dupAccept the value goes
    // before its equals.
    if (Find(value, index)) {
        if (duplicates_ == dupIgnore) return index;
        if (duplicates_ == dupError) DuplicateError(value);
    }
    InsertItem(index, value);
    return index;
}

void TIntegerList::AddList(const TIntegerList& other) {
    int32_t want = GetCount() + other.GetCount();
    // Capacity grows once for the whole list, not once per item.
    if (want > GetCapacity()) SetCapacity(want);
    int32_t n = other.GetCount();
    for (int32_t i = 0; i < n; ++i) Add(other.GetItem(i));
}

void TIntegerList::Assign(const TIntegerList& other) {
    // Without this guard, self-assignment would clear the source before copying it.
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
    // The image is an Int32 count followed by each value, in native byte order. p needs room for 4
    // + 4*count bytes, and the result points just past the image.
    std::memcpy(p, &n, 4);
    p += 4;
    for (int32_t i = 0; i < n; ++i) {
        int32_t v = entries_.Value(i);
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
    entries_.Swap(i, j);
}

bool TIntegerList::Find(int32_t value, int32_t& index) const {
    if (!GetSorted()) throw EAssertionFailed("Find only works on sorted lists!");
    // Values ascend, so the first place not below the value is the value's
    // place (the first of several equal ones) or where it would be inserted.
    index = entries_.LowerBound(value);
    return index < entries_.Size() && entries_.Value(index) == value;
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
        // A stream that ends exactly between values (a read of 0 or less) counts as success. A 1
        // to 3 byte tail returns false, and the values read so far are kept.
        return got <= 0;
    }
}

void TIntegerList::Move(int32_t from, int32_t to) {
    if (GetSorted()) throw EListError("Cannot move elements in sorted list.");
    if (from == to) return;
    CheckIndex(from, GetCount());
    CheckIndex(to, GetCount());
    detail::TListEntry e = entries_.At(from);
    // After the erase, to indexes the shorter list, so the entry ends at index to, with its
    // object.
    entries_.Erase(from);
    entries_.Insert(to, e);
}

void TIntegerList::Remove(int32_t value) {
    int32_t index = IndexOf(value);
    // Only the first occurrence is removed.
    if (index >= 0) Delete(index);
}

const uint8_t* TIntegerList::RestoreFromMemory(const uint8_t* p, size_t available) {
    if (available < 4) throw EListError("List image too short");
    int32_t n;
    std::memcpy(&n, p, 4);
    p += 4;
    // The count must fit the bytes given; for example, 10 available bytes allow at most (10-4)/4 =
    // 1 value. Values are appended to the current contents through Add, so a sorted list applies
    // its duplicate rule to them.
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
        int32_t v = entries_.Value(i);
        // Only the values are written, with no count, unlike DumpToMemory; LoadFromStream reads
        // values up to the stream's end.
        if (stream.Write(&v, 4) != 4) throw Exception("Stream write error");
    }
}

int32_t TIntegerList::IndexOf(int32_t value) const {
    if (GetSorted()) {
        int32_t index;
        // On a sorted list the binary search gives the first of equal values; otherwise a linear
        // scan does.
        return Find(value, index) ? index : -1;
    }
    int32_t n = GetCount();
    for (int32_t i = 0; i < n; ++i)
        if (entries_.Value(i) == value) return i;
    return -1;
}

void TIntegerList::QuickSort(int32_t lo, int32_t hi, const TIntegerListCompare& compare) {
    // The loop recurses into the smaller part and continues on the larger one, which keeps the
    // stack depth to about log2 of the range.
    while (lo < hi) {
        int32_t i = lo;
        int32_t j = hi;
        // p tracks the pivot element's index, and comparisons read the pivot in place, so when a
        // swap moves the pivot, p follows it.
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
    // A list flagged sorted is left as is, so a custom order applies only to an unsorted list.
    if (!GetSorted() && GetCount() > 1) QuickSort(0, GetCount() - 1, compare);
}

std::string TIntegerList::GetDelimitedText(const std::string& separator, bool trailing) const {
    std::string r;
    int32_t n = GetCount();
    for (int32_t i = 0; i < n; ++i) {
        r += std::to_string(entries_.Value(i));
        // Example: 1 and 2 with ", " give "1, 2", or "1, 2, " with trailing set.
        if (trailing || i + 1 < n) r += separator;
    }
    return r;
}

std::vector<int32_t> TIntegerList::ToVector() const {
    std::vector<int32_t> r;
    int32_t n = GetCount();
    r.reserve(size_t(n));
    for (int32_t i = 0; i < n; ++i) r.push_back(entries_.Value(i));
    return r;
}

// ---- TIndexedObjectList -----------------------------------------------------------

int32_t TIndexedObjectList::Add(int32_t value) { return TIntegerList::Add(value); }

int32_t TIndexedObjectList::AddObject(int32_t value, void* object) { return AddObject(value, object, detail::TSearchHint{}); }

int32_t TIndexedObjectList::AddObject(int32_t value, void* object, const detail::TSearchHint& hint) {
    // An unsorted list appends the value with its object; a sorted one inserts through
    // InsertSorted.
    if (!GetSorted()) {
        int32_t index = GetCount();
        entries_.PushBack({value, object});
        return index;
    }
    bool found;
    // Only dupAccept inserts a value already present. With dupIgnore the existing index comes
    // back, and with dupError nothing is inserted before the throw.
    int32_t index = entries_.InsertSorted({value, object}, duplicates_ == dupAccept, found, &hint);
    if (found && duplicates_ == dupError) DuplicateError(value);
    return index;
}

void TIndexedObjectList::InsertObject(int32_t index, int32_t value, void* object) {
    if (GetSorted()) throw EListError("Cannot insert element in sorted list.");
    if (index < 0 || index > GetCount()) throw EListError(Format("List index out of bounds (%d)", index));
    entries_.Insert(index, {value, object});
}

bool TIndexedObjectList::FindObject(int32_t value, void*& object) const {
    // The hint is filled and then discarded.
    detail::TSearchHint unused;
    return FindObject(value, object, unused);
}

bool TIndexedObjectList::FindObject(int32_t value, void*& object, detail::TSearchHint& hint) const {
    if (!GetSorted()) throw EAssertionFailed("Find only works on sorted lists!");
    // The hint filled here can be passed to AddObject for the same value so that its search is
    // skipped.
    return entries_.FindValue(value, object, &hint);
}

void* TIndexedObjectList::GetObject(int32_t index) const {
    CheckIndex(index, GetCount());
    return entries_.Object(index);
}

void TIndexedObjectList::SetObject(int32_t index, void* object) {
    CheckIndex(index, GetCount());
    entries_.SetObject(index, object);
}

}  // namespace vorlak
