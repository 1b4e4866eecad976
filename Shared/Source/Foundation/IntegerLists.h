// Lists of Int32 values: TIntegerList, optionally kept sorted with a rule for
// duplicates, and TIndexedObjectList, which keeps an object reference beside
// every value (the object list keys its objects by id in one).
//
// The values live in a blocked sequence (short arrays of at most a few
// hundred entries), so an insert in the middle of a large sorted list moves a
// few hundred entries instead of the whole tail; reading by index stays cheap,
// and a list filled or emptied one entry at a time costs time in proportion
// to its length (times the log of its block count).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/UtilityStream.h"
#include "Foundation/Utilities.h"

namespace vorlak {

// Errors of the list classes ("List index out of bounds (5)", the duplicates
// and sorted-list refusals).
class EListError : public Exception { using Exception::Exception; };

// An internal assertion that failed (a caller broke a rule of the class).
class EAssertionFailed : public Exception { using Exception::Exception; };

enum TDuplicates : uint8_t { dupIgnore = 0, dupAccept = 1, dupError = 2 };

// -1, 0 or 1 by signed comparison.
int CompareIntegers(int32_t a, int32_t b);

class TIntegerList;
using TIntegerListCompare = std::function<int(TIntegerList& list, int32_t i, int32_t j)>;
// CompareIntegers of the values at two indexes: the rule used for sorting.
int CompareIntegerItems(TIntegerList& list, int32_t i, int32_t j);

namespace detail {
// One value and the object kept beside it (nullptr in a plain integer list).
struct TListEntry {
    int32_t Value;
    void* Object;
};

// Where a search for a value ended, so that an insert of that value right
// after it need not search again. Valid only while the sequence is unchanged.
struct TSearchHint {
    int32_t Value = 0;
    size_t Block = 0;
    int32_t Offset = 0;
    uint64_t Version = 0;  // 0: none
};

// A sequence of entries stored in blocks of bounded size. A block is one
// allocation of fixed capacity holding its values, then its objects, so a
// search reads values alone. A block's entries lie anywhere inside it, with
// free room on either side, and an insert or erase moves the shorter side;
// taking the first entry (a list emptied from its start) moves nothing. A
// full block splits in two before an insert, each half placed in the middle
// of its block. Where each block starts is kept in a Fenwick tree over the
// block sizes, so turning an index into a block and back costs log(blocks),
// and an insert or erase updates it in log(blocks) instead of renumbering
// every block behind it; only a block split or a block that empties
// rebuilds it.
class TBlockedEntries {
public:
    TBlockedEntries() = default;
    TBlockedEntries(const TBlockedEntries&) = delete;
    TBlockedEntries& operator=(const TBlockedEntries&) = delete;

    int32_t Size() const { return size_; }
    int32_t Value(int32_t index) const;
    void* Object(int32_t index) const;
    TListEntry At(int32_t index) const;
    void SetValue(int32_t index, int32_t value);
    void SetObject(int32_t index, void* object);
    void Swap(int32_t i, int32_t j);
    void Insert(int32_t index, TListEntry entry);
    void Erase(int32_t index);
    void PushBack(TListEntry entry);
    void Clear();
    // First index whose value is not less than value (the sequence must be ascending).
    int32_t LowerBound(int32_t value) const;
    // Whether value is in an ascending sequence, and the object of its first
    // entry; no index is worked out. A given hint is filled in.
    bool FindValue(int32_t value, void*& object, TSearchHint* hint = nullptr) const;
    // Inserts into an ascending sequence at the first place whose value is
    // not less than the entry's, unless an entry with that value exists and
    // duplicates are refused or ignored (found is then set and nothing
    // changes). The result is the index of the new or found entry. A hint
    // from a search for the same value on the unchanged sequence saves the
    // search.
    int32_t InsertSorted(TListEntry entry, bool acceptDuplicate, bool& found, const TSearchHint* hint = nullptr);
    void Reserve(int32_t count);

private:
    static constexpr int32_t kMaxBlock = 256;

    // One block's storage: the values first, then the objects.
    struct TBlockData {
        int32_t values[kMaxBlock];
        void* objects[kMaxBlock];
    };
    struct TBlock {
        // the entries are data->values[head .. head + count) and the same objects
        std::unique_ptr<TBlockData> data;
        int32_t head = 0;
        int32_t count = 0;
        int32_t Count() const { return count; }
        int32_t* Values() const { return data->values + head; }
        void** Objects() const { return data->objects + head; }
        int32_t LastValue() const { return data->values[head + count - 1]; }
        // count < kMaxBlock
        void Insert(int32_t offset, TListEntry entry);
        void Erase(int32_t offset);
        // Moves the entries to the middle of the block.
        void Centre();
    };

    // Block and offset of the entry at index (index < size_).
    size_t Locate(int32_t index, int32_t& offset) const;
    // The block of the first entry whose value is not less than value, and
    // its offset there; blocks_.size() when every value is less.
    size_t LowerBoundBlock(int32_t value, int32_t& offset) const;
    // Inserts at a known place; returns the entry's index.
    int32_t InsertAt(size_t block, int32_t offset, TListEntry entry);
    // Index of the first entry of a block.
    int32_t StartOf(size_t block) const;
    void TreeAdd(size_t block, int32_t delta);
    // Rebuilds the tree after blocks came or went (from the blocks' sizes
    // alone, which lie in blocks_ itself: no block's own memory is read).
    void RebuildTree();
    // Takes the last value of a changed block (one that is not empty).
    void RefreshLast(size_t block) { lasts_[block] = blocks_[block].LastValue(); }
    void Changed() {
        ++version_;
        cursor_.store(0, std::memory_order_relaxed);
    }

    std::vector<TBlock> blocks_;
    // The last value of every block, apart from the blocks so that the search
    // over blocks reads one small array (lasts_.size() == blocks_.size()).
    std::vector<int32_t> lasts_;
    std::vector<int32_t> tree_{0};  // Fenwick tree of block sizes, 1-based: tree_.size() == blocks_.size() + 1
    int32_t size_ = 0;
    uint64_t version_ = 1;  // +1 at every change of places or values
    // The last block an index led to, for walks in index order: (block + 1)
    // in the high half, its first index in the low half; 0 = none. Atomic so
    // that concurrent readers of an unchanging list stay free of data races.
    mutable std::atomic<uint64_t> cursor_{0};
};
}  // namespace detail

class TIntegerList {
public:
    TIntegerList() = default;
    TIntegerList(bool sorted, TDuplicates duplicates) { duplicates_ = duplicates; SetSorted(sorted); }
    virtual ~TIntegerList() = default;
    TIntegerList(const TIntegerList&) = delete;
    TIntegerList& operator=(const TIntegerList&) = delete;

    virtual int32_t GetCapacity() const;
    virtual int32_t GetCount() const { return entries_.Size(); }
    virtual int32_t GetItem(int32_t index) const;
    // Values as text, each followed by CR LF.
    virtual std::string GetText() const { return GetDelimitedText("\r\n", true); }
    // Raw insert at index (no sorted check).
    virtual void InsertItem(int32_t index, int32_t value);
    virtual TDuplicates GetDuplicates() const { return duplicates_; }
    virtual bool GetSorted() const { return sorted_; }
    virtual void SetCapacity(int32_t n);
    // New places hold 0.
    virtual void SetCount(int32_t n);
    virtual void SetDuplicates(TDuplicates d) { duplicates_ = d; }
    // Replaces the value at index (no sorted check).
    virtual void SetItem(int32_t index, int32_t value);
    // Turning it on sorts the values first; duplicates stay.
    virtual void SetSorted(bool value);
    // Clears, then adds one value per line (CR, LF or CR LF end a line).
    virtual void SetText(const std::string& text);
    virtual int32_t Add(int32_t value);
    virtual void AddList(const TIntegerList& other);
    virtual void Assign(const TIntegerList& other);
    virtual void Clear();
    virtual void Delete(int32_t index);
    // Writes the count and every value as Int32 at p; returns the address after the last.
    virtual uint8_t* DumpToMemory(uint8_t* p) const;
    virtual int32_t Ensure(int32_t value);
    virtual void Exchange(int32_t i, int32_t j);
    // Binary search (sorted list only); index is the value's place or where it would go.
    virtual bool Find(int32_t value, int32_t& index) const;
    virtual int32_t First() const { return GetItem(0); }
    virtual void Insert(int32_t index, int32_t value);
    virtual int32_t Last() const { return GetItem(GetCount() - 1); }
    // Clears, then adds 4 bytes at a time until the stream ends; False when 1 to 3 bytes were left over.
    virtual bool LoadFromStream(TStream& stream);
    virtual void Move(int32_t from, int32_t to);
    virtual void Remove(int32_t value);
    // Reads an Int32 count and that many Int32 values from p, which holds
    // `available` bytes; a count those bytes cannot hold is refused before
    // anything is added. Returns the address after the last value.
    virtual const uint8_t* RestoreFromMemory(const uint8_t* p, size_t available);
    // Every value as 4 bytes, no count.
    virtual void SaveToStream(TStream& stream) const;

    int32_t IndexOf(int32_t value) const;
    void Sort(const TIntegerListCompare& compare = CompareIntegerItems);
    std::string GetDelimitedText(const std::string& separator, bool trailing) const;

    int32_t Count() const { return GetCount(); }
    int32_t operator[](int32_t index) const { return GetItem(index); }
    std::vector<int32_t> ToVector() const;

protected:
    void CheckIndex(int32_t index, int32_t count) const;
    [[noreturn]] void DuplicateError(int32_t value) const;
    void QuickSort(int32_t lo, int32_t hi, const TIntegerListCompare& compare);

    detail::TBlockedEntries entries_;
    TDuplicates duplicates_ = dupIgnore;
    bool sorted_ = false;
    int32_t capacity_ = 0;
};

// The same list with an object reference beside each value, kept in step.
// The list does not own the objects.
class TIndexedObjectList : public TIntegerList {
public:
    TIndexedObjectList() = default;
    TIndexedObjectList(bool sorted, TDuplicates duplicates) : TIntegerList(sorted, duplicates) {}

    int32_t Add(int32_t value) override;
    virtual int32_t AddObject(int32_t value, void* object);
    virtual void InsertObject(int32_t index, int32_t value, void* object);
    virtual bool FindObject(int32_t value, void*& object) const;
    // The same on a sorted list, with a hint: FindObject fills it in, and an
    // AddObject of the same value before any other change uses it instead of
    // searching again.
    bool FindObject(int32_t value, void*& object, detail::TSearchHint& hint) const;
    int32_t AddObject(int32_t value, void* object, const detail::TSearchHint& hint);
    void* GetObject(int32_t index) const;
    void SetObject(int32_t index, void* object);
};

}  // namespace vorlak
