/*
 * Tests TIntegerList, a list of int32 values that can be kept sorted under a chosen duplicate
 * rule, and TIndexedObjectList, which pairs each value with an object pointer that moves with it.
 * Most tests compare the list with a plain std::vector model after edits, reading it back through
 * ToVector, GetItem and GetObject. They also check Find's insert position, the exceptions and
 * their messages, and the text, stream and memory formats. The BlockPatterns tests grow lists to
 * thousands of entries and edit them at the front, end, middle and at random, so the storage is
 * exercised across many blocks. The last test checks that a search hint from FindObject is used by
 * AddObject only for the same value on an unchanged list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "Foundation/IntegerLists.h"
#include "Foundation/UtilityStream.h"

using namespace vorlak;

namespace {

// Builds a vector from a brace list so ToVector results can be compared in one expression.
std::vector<int32_t> V(std::initializer_list<int32_t> l) { return std::vector<int32_t>(l); }

TEST(IntegerList, SortedDuplicatesRules) {
    // A sorted list whose duplicate rule throws; the failed Add must leave the content unchanged.
    TIntegerList err(true, dupError);
    for (int v : {5, 3, 9}) err.Add(v);
    EXPECT_EQ(err.ToVector(), V({3, 5, 9}));
    try {
        err.Add(5);
        FAIL() << "duplicate accepted";
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "List does not allow duplicates ($05)");
    }
    EXPECT_EQ(err.ToVector(), V({3, 5, 9}));

    TIntegerList ignore(true, dupIgnore);
    for (int v : {5, 3, 9}) ignore.Add(v);
    // With dupIgnore, adding an existing value returns the index of the entry already there (5
    // sits at 1 in {3, 5, 9}) and the count stays 3.
    EXPECT_EQ(ignore.Add(5), 1);
    EXPECT_EQ(ignore.Count(), 3);

    TIntegerList accept(true, dupAccept);
    for (int v : {5, 5, 5}) accept.Add(v);
    int32_t index = -1;
    // With dupAccept all three copies stay, and Find reports the first of them.
    EXPECT_TRUE(accept.Find(5, index));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(accept.Count(), 3);
}

TEST(IntegerList, FindGivesInsertPosition) {
    TIntegerList l(true, dupError);
    for (int v : {3, 5, 9}) l.Add(v);
    struct Case {
        int32_t value;
        bool found;
        int32_t index;
    } cases[] = {{4, false, 1}, {10, false, 3}, {2, false, 0}, {9, true, 2}, {3, true, 0}};
    for (const auto& c : cases) {
        int32_t index = -1;
        EXPECT_EQ(l.Find(c.value, index), c.found) << c.value;
        EXPECT_EQ(index, c.index) << c.value;
    }
}

TEST(IntegerList, FindOnUnsortedIsAnAssertion) {
    TIntegerList l;
    l.Add(1);
    int32_t index;
    try {
        // Find needs a sorted list and throws EAssertionFailed otherwise, while IndexOf searches
        // any list linearly and gives -1 for a missing value.
        l.Find(1, index);
        FAIL();
    } catch (const EAssertionFailed& e) {
        EXPECT_STREQ(e.what(), "Find only works on sorted lists!");
    }
    EXPECT_EQ(l.IndexOf(1), 0);
    EXPECT_EQ(l.IndexOf(2), -1);
}

TEST(IntegerList, DelimitedText) {
    TIntegerList l;
    l.Add(-1);
    l.Add(20);
    EXPECT_EQ(l.GetDelimitedText(",", false), "-1,20");
    // The second argument also appends the delimiter after the last value, but an empty list gives
    // an empty string either way; GetText ends every value with CR LF.
    EXPECT_EQ(l.GetDelimitedText(",", true), "-1,20,");
    EXPECT_EQ(l.GetText(), "-1\r\n20\r\n");
    TIntegerList empty;
    EXPECT_EQ(empty.GetDelimitedText(",", true), "");
}

TEST(IntegerList, SetTextSplitsOnEveryLineEnd) {
    TIntegerList l;
    // CR LF, a lone LF and a lone CR each end a line, and a final line end adds no empty entry;
    // SetText replaces the previous content.
    l.SetText("1\r\n-2\n3\r4");
    EXPECT_EQ(l.ToVector(), V({1, -2, 3, 4}));
    l.SetText("7\r\n");
    EXPECT_EQ(l.ToVector(), V({7}));
    // A line that is not a number, or a number outside int32, makes SetText throw.
    EXPECT_THROW(l.SetText("1\nabc\n"), Exception);
    EXPECT_THROW(l.SetText("99999999999"), Exception);
}

TEST(IntegerList, SortedOnAndOff) {
    TIntegerList l;
    for (int v : {3, 1, 2}) l.Add(v);
    // Turning sorting on sorts the existing entries; turning it off keeps their order, and later
    // Adds append at the end.
    l.SetSorted(true);
    EXPECT_EQ(l.ToVector(), V({1, 2, 3}));
    l.SetSorted(false);
    EXPECT_EQ(l.ToVector(), V({1, 2, 3}));
    l.Add(0);
    EXPECT_EQ(l.ToVector(), V({1, 2, 3, 0}));
}

// A list of many blocks edited while unsorted (values replaced, entries
// swapped by the sort) must be searchable once sorted: every value found at
// its place, and values between and beyond them not found.
TEST(IntegerList, SortedAfterEditingManyBlocks) {
    std::mt19937 rng(77);
    std::vector<int32_t> values(3000);
    // The even values 0 to 5998, shuffled before they are added.
    for (size_t i = 0; i < values.size(); ++i) values[i] = int32_t(i) * 2;
    std::shuffle(values.begin(), values.end(), rng);
    TIntegerList l;
    for (int32_t v : values) l.Add(v);
    // replace every tenth value by a larger even one, so the largest values
    // of the list are set in place rather than added
    for (int32_t i = 0; i < l.Count(); i += 10) l.SetItem(i, l.GetItem(i) + 10000);
    // Each replaced value is at least 10000, above every original one, and stays even and
    // distinct, so the model has no duplicates.
    std::vector<int32_t> model = l.ToVector();
    std::sort(model.begin(), model.end());
    l.SetSorted(true);
    ASSERT_EQ(l.ToVector(), model);
    for (size_t i = 0; i < model.size(); ++i) {
        int32_t index = -1;
        ASSERT_TRUE(l.Find(model[i], index)) << model[i];
        ASSERT_EQ(index, int32_t(i)) << model[i];
        // All values are even, so value + 1 is never present, and Find must report the insert
        // position just after the value, i + 1.
        ASSERT_FALSE(l.Find(model[i] + 1, index)) << model[i] + 1;
        ASSERT_EQ(index, int32_t(i) + 1) << model[i] + 1;
    }
    int32_t index = -1;
    // Below the smallest value, the insert position is 0.
    EXPECT_FALSE(l.Find(-1, index));
    EXPECT_EQ(index, 0);
}

TEST(IntegerList, SortedListRefusesInsertAndMove) {
    TIntegerList l(true, dupIgnore);
    l.Add(1);
    l.Add(2);
    try {
        l.Insert(0, 5);
        FAIL();
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "Cannot insert element in sorted list.");
    }
    try {
        l.Move(0, 1);
        FAIL();
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "Cannot move elements in sorted list.");
    }
    try {
        // Index Count is out of bounds, and the message carries that index.
        l.GetItem(2);
        FAIL();
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "List index out of bounds (2)");
    }
}

TEST(IntegerList, UnsortedEditing) {
    TIntegerList l;
    for (int v : {10, 20, 30, 40}) l.Add(v);
    // Move takes the entry out and reinserts it at the target index, so 10 goes from the front to
    // the end.
    l.Move(0, 3);
    EXPECT_EQ(l.ToVector(), V({20, 30, 40, 10}));
    l.Exchange(0, 3);
    EXPECT_EQ(l.ToVector(), V({10, 30, 40, 20}));
    // Trace: the insert gives {10, 15, 30, 40, 20}, removing the value 40 gives {10, 15, 30, 20},
    // and deleting index 0 gives {15, 30, 20}.
    l.Insert(1, 15);
    l.Remove(40);
    l.Delete(0);
    EXPECT_EQ(l.ToVector(), V({15, 30, 20}));
    // Ensure returns the index of an existing value; otherwise it appends the value and returns
    // the new index, here 3.
    EXPECT_EQ(l.Ensure(30), 1);
    EXPECT_EQ(l.Ensure(99), 3);
    // Growing the count pads with 0, and shrinking cuts from the end.
    l.SetCount(5);
    EXPECT_EQ(l.ToVector(), V({15, 30, 20, 99, 0}));
    l.SetCount(2);
    EXPECT_EQ(l.ToVector(), V({15, 30}));
    EXPECT_EQ(l.First(), 15);
    EXPECT_EQ(l.Last(), 30);
}

TEST(IntegerList, StreamsAndMemoryImages) {
    TVorlakMemoryStream s;
    const uint8_t six[6] = {1, 0, 0, 0, 9, 9};
    // Six bytes hold one whole 4-byte value and two bytes left over.
    s.Write(six, 6);
    s.SetPosition(0);
    TIntegerList l;
    // LoadFromStream keeps the whole values it read and returns false because bytes were left
    // over.
    EXPECT_FALSE(l.LoadFromStream(s));
    EXPECT_EQ(l.ToVector(), V({1}));

    TIntegerList src;
    for (int v : {7, -1}) src.Add(v);
    TVorlakMemoryStream out;
    src.SaveToStream(out);
    // SaveToStream writes the values alone, 4 little-endian bytes each, with no count.
    EXPECT_EQ(out.ToString(), std::string("\x07\x00\x00\x00\xFF\xFF\xFF\xFF", 8));
    out.SetPosition(0);
    EXPECT_TRUE(l.LoadFromStream(out));
    EXPECT_EQ(l.ToVector(), V({7, -1}));

    uint8_t image[12];
    // DumpToMemory writes a 4-byte count before the values (4 + 2 × 4 = 12 bytes) and returns the
    // address just past the last byte; RestoreFromMemory reads that image and returns the same end
    // address.
    EXPECT_EQ(src.DumpToMemory(image), image + 12);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(image), 12), std::string("\x02\x00\x00\x00\x07\x00\x00\x00\xFF\xFF\xFF\xFF", 12));
    TIntegerList back;
    EXPECT_EQ(back.RestoreFromMemory(image, sizeof image), image + 12);
    EXPECT_EQ(back.ToVector(), V({7, -1}));
    // a count the image cannot hold is refused before anything is added
    const uint8_t bad[8] = {0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0};
    TIntegerList none;
    EXPECT_THROW(none.RestoreFromMemory(bad, sizeof bad), EListError);
    // The refused restore leaves the list empty.
    EXPECT_EQ(none.Count(), 0);
}

TEST(IntegerList, SortWithCompareFunction) {
    TIntegerList l;
    for (int v : {5, -3, 9, 0, 5, 1}) l.Add(v);
    // descending
    l.Sort([](TIntegerList& list, int32_t i, int32_t j) { return -CompareIntegerItems(list, i, j); });
    EXPECT_EQ(l.ToVector(), V({9, 5, 5, 1, 0, -3}));
}

TEST(IndexedObjectList, ObjectsFollowTheirValues) {
    TIndexedObjectList l(true, dupError);
    int a = 0, b = 0;
    // Objects are kept alongside their values, so sorting puts 3 with &b first.
    l.AddObject(7, &a);
    l.AddObject(3, &b);
    EXPECT_EQ(l.GetObject(0), &b);
    EXPECT_EQ(l.GetObject(1), &a);
    // Deleting an entry removes its object too, so &a moves to index 0.
    l.Delete(0);
    EXPECT_EQ(l.ToVector(), V({7}));
    EXPECT_EQ(l.GetObject(0), &a);
    void* found = nullptr;
    EXPECT_TRUE(l.FindObject(7, found));
    EXPECT_EQ(found, &a);
    EXPECT_FALSE(l.FindObject(3, found));
    // Add without an object stores nullptr for that entry.
    EXPECT_EQ(l.Add(1), 0);
    EXPECT_EQ(l.GetObject(0), nullptr);
    // As with TIntegerList, a sorted list refuses an insert at a chosen index.
    EXPECT_THROW(l.InsertObject(0, 5, &a), EListError);
}

TEST(IndexedObjectList, IgnoredDuplicateStoresNothing) {
    TIndexedObjectList l(true, dupIgnore);
    int a = 0, b = 0;
    l.AddObject(4, &a);
    // The ignored duplicate returns the existing index and keeps the first object, &a.
    EXPECT_EQ(l.AddObject(4, &b), 0);
    EXPECT_EQ(l.GetObject(0), &a);
    EXPECT_EQ(l.Count(), 1);
}

TEST(IndexedObjectList, UnsortedExchangeAndSortMoveObjects) {
    TIndexedObjectList l;
    int o[3];
    l.AddObject(30, &o[0]);
    l.AddObject(10, &o[1]);
    // Unsorted, the insert gives {30, 20, 10}; SetSorted then reorders the values and their
    // objects together.
    l.InsertObject(1, 20, &o[2]);
    l.SetSorted(true);
    EXPECT_EQ(l.ToVector(), V({10, 20, 30}));
    EXPECT_EQ(l.GetObject(0), &o[1]);
    EXPECT_EQ(l.GetObject(1), &o[2]);
    EXPECT_EQ(l.GetObject(2), &o[0]);
}

// Large lists cross the storage's block boundaries: random inserts and
// deletes must keep the same content as a plain sorted vector.
TEST(IndexedObjectList, MatchesAPlainModelOverManyBlocks) {
    std::mt19937 rng(12345);
    TIndexedObjectList l(true, dupIgnore);
    std::vector<int32_t> model;
    for (int step = 0; step < 20000; ++step) {
        int32_t v = int32_t(rng() % 5000);
        // About two thirds of the steps add a random value below 5000; the rest delete that value
        // if it is present.
        if (rng() % 3 != 0) {
            // The object is derived from the value, so the final check can recompute it from the
            // model alone; under dupIgnore a repeated value keeps its first object, which is the
            // same pointer.
            l.AddObject(v, reinterpret_cast<void*>(intptr_t(v) + 1));
            auto it = std::lower_bound(model.begin(), model.end(), v);
            if (it == model.end() || *it != v) model.insert(it, v);
        } else {
            int32_t index = l.IndexOf(v);
            auto it = std::lower_bound(model.begin(), model.end(), v);
            bool present = it != model.end() && *it == v;
            // IndexOf must find a value exactly when the model holds it, and at the same index.
            ASSERT_EQ(index >= 0, present);
            if (present) {
                ASSERT_EQ(index, it - model.begin());
                l.Delete(index);
                model.erase(it);
            }
        }
    }
    ASSERT_EQ(l.ToVector(), model);
    for (int32_t i = 0; i < l.Count(); ++i) ASSERT_EQ(l.GetObject(i), reinterpret_cast<void*>(intptr_t(model[size_t(i)]) + 1));
}

// Editing patterns that cross many storage blocks, each checked step by step
// against a plain vector of (value, object) pairs: every index, value and
// object must stay where the plain vector has it.
class BlockPatterns : public ::testing::Test {
protected:
    using Model = std::vector<std::pair<int32_t, void*>>;
    // A distinct pointer for each value, so an object kept at the wrong index shows up as a
    // mismatch.
    static void* Obj(int32_t v) { return reinterpret_cast<void*>(intptr_t(v) * 8 + 8); }
    static void Same(const TIndexedObjectList& l, const Model& m, const char* what) {
        ASSERT_EQ(l.Count(), int32_t(m.size())) << what;
        for (int32_t i = 0; i < l.Count(); ++i) {
            ASSERT_EQ(l.GetItem(i), m[size_t(i)].first) << what << " at " << i;
            ASSERT_EQ(l.GetObject(i), m[size_t(i)].second) << what << " at " << i;
        }
        // the same read backwards, so no cached position hides a wrong one
        for (int32_t i = l.Count() - 1; i >= 0; i -= 97) ASSERT_EQ(l.GetItem(i), m[size_t(i)].first) << what;
    }
};

TEST_F(BlockPatterns, SortedFillAndEmpty) {
    enum Empty { fromFront, fromEnd, fromMiddle };  // which index each delete takes
    struct Case {
        const char* what;
        std::vector<int32_t> adds;
        Empty empty;
    };
    std::vector<int32_t> ascending(3000), descending(3000), shuffled(3000);
    // ascending is 0, 2, …, 5998, and descending is 6000, 5998, …, 2.
    for (int32_t i = 0; i < 3000; ++i) ascending[size_t(i)] = i * 2, descending[size_t(i)] = 6000 - i * 2;
    shuffled = ascending;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    // the even values first, which fill whole blocks from the end, then the
    // odd ones between them: every block is full when the first insert
    // inside it comes, at its front, its end or between
    std::vector<int32_t> evensThenOddUp = ascending, evensThenOddDown = ascending;
    for (int32_t i = 0; i < 3000; ++i) {
        // The odd values 1, 3, …, 5999 are appended in rising order for one list and from 5999
        // down to 1 for the other.
        evensThenOddUp.push_back(i * 2 + 1);
        evensThenOddDown.push_back(5999 - i * 2);
    }
    const Case cases[] = {
        {"ascending, emptied from the front", ascending, fromFront},
        {"descending, emptied from the end", descending, fromEnd},
        {"shuffled, emptied from the front", shuffled, fromFront},
        {"shuffled, emptied from the end", shuffled, fromEnd},
        {"ascending, emptied from the middle", ascending, fromMiddle},
        {"descending, emptied from the middle", descending, fromMiddle},
        {"evens, then odd ones ascending, emptied from the middle", evensThenOddUp, fromMiddle},
        {"evens, then odd ones descending, emptied from the front", evensThenOddDown, fromFront},
    };
    for (const Case& c : cases) {
        TIndexedObjectList l(true, dupError);
        Model m;
        for (int32_t v : c.adds) {
            int32_t index = l.AddObject(v, Obj(v));
            // A pair with nullptr sorts before any other pair with the same value, so this finds
            // the place of the first equal value; under dupError there is none, and AddObject's
            // returned index must match it.
            auto it = std::lower_bound(m.begin(), m.end(), std::make_pair(v, static_cast<void*>(nullptr)));
            ASSERT_EQ(index, it - m.begin()) << c.what << " add " << v;
            m.insert(it, {v, Obj(v)});
            // A full comparison runs at every 701st size and again after the last add.
            if (m.size() % 701 == 0) Same(l, m, c.what);
        }
        Same(l, m, c.what);
        for (const auto& [v, o] : m) {
            void* found = nullptr;
            ASSERT_TRUE(l.FindObject(v, found)) << c.what;
            ASSERT_EQ(found, o) << c.what;
            // Obj depends only on the value, so searching for the pair tells whether v + 1 is in
            // the list.
            const bool next = std::binary_search(m.begin(), m.end(), std::make_pair(v + 1, Obj(v + 1)));
            ASSERT_EQ(l.FindObject(v + 1, found), next) << c.what;
        }
        while (!m.empty()) {
            // Each delete takes index 0, the last index or the middle one, depending on the case.
            size_t at = c.empty == fromFront ? 0 : c.empty == fromEnd ? m.size() - 1 : m.size() / 2;
            l.Delete(int32_t(at));
            m.erase(m.begin() + ptrdiff_t(at));
            if (m.size() % 401 == 0) Same(l, m, c.what);
        }
        Same(l, m, c.what);
        // usable again after it emptied
        EXPECT_EQ(l.AddObject(5, Obj(5)), 0) << c.what;
        EXPECT_EQ(l.AddObject(1, Obj(1)), 0) << c.what;
        EXPECT_EQ(l.ToVector(), V({1, 5})) << c.what;
    }
}

TEST_F(BlockPatterns, AcceptedDuplicatesGoFirstAndAllAreFound) {
    TIndexedObjectList l(true, dupAccept);
    Model m;
    std::mt19937 rng(9);
    for (int step = 0; step < 4000; ++step) {
        int32_t v = int32_t(rng() % 300);
        void* o = reinterpret_cast<void*>(intptr_t(step) * 8 + 8);
        int32_t index = l.AddObject(v, o);
        // The model compares values only, so lower_bound gives the first equal entry; AddObject
        // must put the new duplicate there, ahead of the older equal ones.
        auto it = std::lower_bound(m.begin(), m.end(), v, [](const auto& e, int32_t x) { return e.first < x; });
        ASSERT_EQ(index, it - m.begin()) << step;
        m.insert(it, {v, o});
    }
    Same(l, m, "duplicates");
    for (int32_t v = 0; v < 300; ++v) {
        int32_t index = -1;
        auto it = std::lower_bound(m.begin(), m.end(), v, [](const auto& e, int32_t x) { return e.first < x; });
        bool present = it != m.end() && it->first == v;
        ASSERT_EQ(l.Find(v, index), present) << v;
        // Find's index is the first equal entry, or the insert position when the value is absent.
        ASSERT_EQ(index, it - m.begin()) << v;
        void* found = nullptr;
        ASSERT_EQ(l.FindObject(v, found), present) << v;
        if (present) {
            ASSERT_EQ(found, it->second) << v;  // the first of the equal ones
        }
    }
}

TEST_F(BlockPatterns, UnsortedEditingAcrossBlocks) {
    TIndexedObjectList l;
    Model m;
    std::mt19937 rng(17);
    for (int step = 0; step < 6000; ++step) {
        int32_t n = int32_t(m.size());
        int32_t v = int32_t(rng() % 100000);
        // Until the list holds 50 entries, every step inserts, so deletes, moves and exchanges
        // never meet an empty list.
        switch (n < 50 ? 0 : rng() % 6) {
            case 0:
            case 1: {  // insert anywhere
                // n + 1 places, the end included.
                int32_t at = int32_t(rng() % uint32_t(n + 1));
                l.InsertObject(at, v, Obj(v));
                m.insert(m.begin() + at, {v, Obj(v)});
                break;
            }
            case 2: {  // delete anywhere
                int32_t at = int32_t(rng() % uint32_t(n));
                l.Delete(at);
                m.erase(m.begin() + at);
                break;
            }
            case 3: {  // move
                int32_t from = int32_t(rng() % uint32_t(n)), to = int32_t(rng() % uint32_t(n));
                // The model treats Move as an erase followed by an insert at the target index of
                // the shortened list.
                l.Move(from, to);
                auto e = m[size_t(from)];
                m.erase(m.begin() + from);
                m.insert(m.begin() + to, e);
                break;
            }
            case 4: {  // exchange
                int32_t i = int32_t(rng() % uint32_t(n)), j = int32_t(rng() % uint32_t(n));
                l.Exchange(i, j);
                std::swap(m[size_t(i)], m[size_t(j)]);
                break;
            }
            default: {  // replace a value
                int32_t at = int32_t(rng() % uint32_t(n));
                // SetItem replaces the value only; the object stays in place.
                l.SetItem(at, v);
                m[size_t(at)].first = v;
                break;
            }
        }
        if (step % 500 == 0) Same(l, m, "unsorted");
    }
    Same(l, m, "unsorted");
    // Sorting afterwards takes the objects along and leaves a searchable list.
    l.SetSorted(true);
    Model sorted;
    for (int32_t i = 0; i < l.Count(); ++i) {
        sorted.push_back({l.GetItem(i), l.GetObject(i)});
        if (i > 0) {
            // The sorted list must be non-decreasing.
            ASSERT_LE(sorted[size_t(i) - 1].first, sorted[size_t(i)].first) << i;
        }
    }
    // the same pairs (equal values may come in any order)
    std::sort(m.begin(), m.end());
    // Equal values may keep their objects in any order, so both sides are sorted as pairs before
    // they are compared.
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, m);
    for (int probe = 0; probe < 500; ++probe) {
        int32_t v = m[rng() % m.size()].first;
        int32_t index = -1;
        ASSERT_TRUE(l.Find(v, index));
        ASSERT_EQ(l.GetItem(index), v);
        // Find must land on the first of the equal values, so the entry before it is smaller.
        ASSERT_TRUE(index == 0 || l.GetItem(index - 1) < v);
    }
}

// Lists of whole blocks filled from the end, then one insert at every place
// (which splits a full block there: at its front, its end or between), then
// that entry deleted again.
TEST_F(BlockPatterns, InsertAtEveryPlaceOfFullBlocks) {
    // Each size is first filled with 0, 2, …, 2n - 2 in rising order.
    for (int32_t n : {256, 512, 768}) {
        for (int32_t at = 0; at <= n; ++at) {
            TIndexedObjectList l(true, dupError);
            Model m;
            for (int32_t i = 0; i < n; ++i) {
                l.AddObject(i * 2, Obj(i * 2));
                m.push_back({i * 2, Obj(i * 2)});
            }
            // The odd value 2·at - 1 falls just before the even value at index at: at 0 it is -1,
            // ahead of everything, and at n it is 2n - 1, after everything.
            const int32_t v = at * 2 - 1;
            ASSERT_EQ(l.AddObject(v, Obj(v)), at) << n << " at " << at;
            m.insert(m.begin() + at, {v, Obj(v)});
            Same(l, m, "inserted");
            void* found = nullptr;
            ASSERT_TRUE(l.FindObject(v, found)) << n << " at " << at;
            ASSERT_EQ(found, Obj(v)) << n << " at " << at;
            l.Delete(at);
            m.erase(m.begin() + at);
            // Deleting the inserted entry must give back the original list.
            Same(l, m, "deleted again");
        }
    }
}

// A list used as a queue: entries added at the end and taken from the front,
// so the last block fills up to its end while room opens in front of it.
TEST_F(BlockPatterns, UsedAsAQueue) {
    TIndexedObjectList l;
    Model m;
    int32_t next = 0;
    for (int round = 0; round < 40; ++round) {
        // Adds and takes vary by round: round 1 adds 187 and takes 153, and takes stop early if
        // the list runs empty.
        const int adds = 150 + (round * 37) % 200, takes = 100 + (round * 53) % 230;
        for (int i = 0; i < adds; ++i, ++next) {
            l.AddObject(next, Obj(next));
            m.push_back({next, Obj(next)});
        }
        for (int i = 0; i < takes && !m.empty(); ++i) {
            l.Delete(0);
            m.erase(m.begin());
        }
        Same(l, m, "queue");
    }
    while (!m.empty()) {
        l.Delete(0);
        m.erase(m.begin());
    }
    Same(l, m, "queue emptied");
}

// A search remembered for an add must not be used once the list changed in between.
TEST(IndexedObjectList, SearchHintOnlyForTheUnchangedList) {
    TIndexedObjectList l(true, dupError);
    int o[8];
    for (int32_t v : {10, 20, 30}) l.AddObject(v, &o[v / 10]);
    detail::TSearchHint hint;
    void* found = nullptr;
    // The failed search for 25 records its place in the hint.
    ASSERT_FALSE(l.FindObject(25, found, hint));
    // another add first: the remembered place of 25 is stale
    EXPECT_EQ(l.AddObject(5, &o[0]), 0);
    // The place recorded for 25 was found before 5 shifted every entry, so AddObject must not rely
    // on it; the correct index is 3.
    EXPECT_EQ(l.AddObject(25, &o[4], hint), 3);
    EXPECT_EQ(l.ToVector(), V({5, 10, 20, 25, 30}));
    // a hint for another value is not used either
    ASSERT_FALSE(l.FindObject(1, found, hint));
    // The hint was recorded for 1, so 40 is placed by its own search, at the end.
    EXPECT_EQ(l.AddObject(40, &o[5], hint), 5);
    // and a fresh one is: the add lands where the search ended
    ASSERT_FALSE(l.FindObject(22, found, hint));
    // Nothing changed since the search for 22, so the hint may be used.
    EXPECT_EQ(l.AddObject(22, &o[6], hint), 3);
    EXPECT_EQ(l.ToVector(), V({5, 10, 20, 22, 25, 30, 40}));
    // The duplicate is still rejected when a hint is given, and the first object stays at index 3.
    EXPECT_THROW(l.AddObject(22, &o[7], hint), EListError);
    EXPECT_EQ(l.GetObject(3), &o[6]);
}

}  // namespace
