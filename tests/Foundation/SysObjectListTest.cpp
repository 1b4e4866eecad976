// The object list: list actions from buffers, whole-list loads, filtered
// writes, callback order, failure handling and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "Foundation/Common.h"
#include "Foundation/CoreCommon.h"
#include "ObjectTestSupport.h"

using namespace vorlak;
using namespace vorlak::testing;

namespace {

// Hand-written binary form of a general object: name, type "Thing", owner 3,
// enabled, Null description, display name "Daiktas", the given config bytes,
// no status.
std::string GeneralForm(int32_t id, const std::string& name, const std::string& config) {
    // The rest is built first because its byte count has to be written before it. For config
    // "\x01\x02" the rest ends with the count 2, the two bytes and a zero Int32.
    Bytes rest;
    rest.Str(name).Str("Thing").Hex("03 01 00").Hex("01 00").Hex("01 04").Str("Daiktas");
    rest.I32(int32_t(config.size())).Raw(config).I32(0);
    // The frame is the id, then the rest length, then the rest. The rest length is what lets the
    // list step over a form it does not parse, which the skip tests rely on.
    return Bytes().I32(id).I32(int32_t(rest.size())).Raw(rest.str()).str();
}

// One action byte goes before the body. Any value can be given, including one the list rejects,
// such as 9 below.
std::string Action(uint8_t action, const std::string& body) { return std::string(1, char(action)) + body; }
// A delete carries only the id after its byte: id 7 gives 06 07 00 00 00.
std::string DeleteAction(int32_t id) { return Bytes().Hex("06").I32(id).str(); }
// The count is written as given rather than counted from the actions, so a test can state more
// actions than actually follow.
std::string ListOf(int32_t count, const std::string& actions) { return Bytes().I32(count).Raw(actions).str(); }

// A list whose factory makes general objects and counts them.
struct ListEnv {
    Recorder rec;
    TSysObjectList list;
    // Counts the factory calls, so an action that updates an existing id can be told apart from
    // one that adds.
    int created = 0;
    std::vector<std::pair<int32_t, void*>> contexts;  // (id, ApplyContext) seen by OnChange
    ListEnv() {
        // The factory gets the buffer positioned at the object's form and returns a raw pointer.
        // release gives up the unique ownership so the list can keep the object.
        list.OnCreateObject = [this](TBufferProtocol& b) -> TCustomSysObject* {
            auto o = TCustomSysObject::Create<TGeneralSysObject>();
            o->LoadFromBuffer(b);
            ++created;
            return o.release();
        };
    }
    // Applies one action with no count prefix. The context and save flag go to the list, which
    // shows them to callbacks during that action.
    void Apply(const std::string& bytes, void* context = nullptr, bool save = false) {
        TBufferProtocol b(bytes);
        list.ObjectLoadEx(b, context, save);
    }
    // Applies a counted list of actions. clearFirst asks the list to empty itself before applying
    // them.
    void ApplyMulti(const std::string& bytes, bool clearFirst = false) {
        TBufferProtocol b(bytes);
        list.ObjectLoadMulti(b, nullptr, clearFirst);
    }
    // Gives nullptr both when the id is missing and when the object found is not a general object.
    TGeneralSysObject* Get(int32_t id) {
        TCustomSysObject* o = nullptr;
        return list.FindById(id, o) ? dynamic_cast<TGeneralSysObject*>(o) : nullptr;
    }
    // Returns the ids in list order, so tests can check ordering as well as membership.
    std::vector<int32_t> Ids() {
        std::vector<int32_t> r;
        for (int32_t i = 0; i < list.ObjectCount(); ++i) r.push_back(list.Objects(i)->Id());
        return r;
    }
};

TEST(SysObjectList, AddUpdateAndDeleteActions) {
    ListEnv e;
    e.rec.Watch(e.list);
    // Action 4 on a new id creates the object through the factory, so created becomes 1.
    e.Apply(Action(4, GeneralForm(7, "seven", "\x01\x02")));
    ASSERT_NE(e.Get(7), nullptr);
    EXPECT_EQ(e.Get(7)->Name(), "seven");
    EXPECT_EQ(e.Get(7)->TypeName(), "Thing");
    EXPECT_EQ(Join(e.rec.log), "L.before:3 L.change:4");

    // 4 on an existing id updates it: no new object, no olaAdded
    e.rec.log.clear();
    e.Apply(Action(4, GeneralForm(7, "renamed", "\x01\x02")));
    EXPECT_EQ(e.created, 1);
    EXPECT_EQ(e.Get(7)->Name(), "renamed");
    EXPECT_EQ(Join(e.rec.log), "L.before:0 L.change:1");

    e.rec.log.clear();
    // Action 1 updates in place and replaces the whole configuration: the two old bytes become the
    // single byte 5.
    e.Apply(Action(1, GeneralForm(7, "again", "\x05")));
    EXPECT_EQ(e.Get(7)->Name(), "again");
    EXPECT_EQ(e.Get(7)->Config().Bytes(), "\x05");
    EXPECT_EQ(Join(e.rec.log), "L.before:0 L.change:1");

    e.rec.log.clear();
    e.Apply(DeleteAction(7));
    EXPECT_EQ(e.list.ObjectCount(), 0);
    EXPECT_EQ(Join(e.rec.log), "L.before:5 L.change:6");

    // delete of an unknown id does nothing
    e.rec.log.clear();
    e.Apply(DeleteAction(7));
    EXPECT_EQ(Join(e.rec.log), "");
}

TEST(SysObjectList, UnknownIdUpdateIsSkippedByItsRestLength) {
    ListEnv e;
    // the skipped form has a body no reader could parse; only its rest length matters
    std::string junk = Bytes().I32(99).I32(6).Hex("FF FF FF FF FF FF").str();
    std::string bytes = ListOf(2, Action(1, junk) + Action(4, GeneralForm(3, "three", "")));
    TBufferProtocol b(bytes);
    e.list.ObjectLoadMulti(b, nullptr, false);
    // Only the add of id 3 takes effect. That works only if exactly the six junk bytes were
    // stepped over, and the zero remainder shows nothing was left unread.
    EXPECT_EQ(e.Ids(), std::vector<int32_t>({3}));
    EXPECT_EQ(b.Remaining(), 0);
}

TEST(SysObjectList, FactoryReturningNilSkipsTheObject) {
    ListEnv e;
    e.list.OnCreateObject = [](TBufferProtocol& b) -> TCustomSysObject* {
        b.ReadInteger();  // moves the position: the list must return to the start
        return nullptr;
    };
    // Both forms are skipped whole even though the factory consumed four bytes of each: the count
    // stays 0 and no bytes remain.
    TBufferProtocol b(ListOf(2, Action(4, GeneralForm(1, "a", "xy")) + Action(4, GeneralForm(2, "b", ""))));
    e.list.ObjectLoadMulti(b, nullptr, false);
    EXPECT_EQ(e.list.ObjectCount(), 0);
    EXPECT_EQ(b.Remaining(), 0);
}

TEST(SysObjectList, MultiLoadAndFilteredSave) {
    ListEnv e;
    e.ApplyMulti(ListOf(3, Action(4, GeneralForm(20, "b", "B")) + Action(4, GeneralForm(10, "a", "A")) +
                               Action(4, GeneralForm(30, "c", ""))));
    // The adds arrived as 20, 10, 30, yet the list holds them as 10, 20, 30.
    EXPECT_EQ(e.Ids(), std::vector<int32_t>({10, 20, 30}));

    TBufferProtocol out(32);
    e.list.ObjectsSaveToBufferFilter(out, [](TCustomSysObject* o) { return o->Id() != 20; });
    // count 2, then [4][form] in id order; the forms are the ones received
    std::string expected = ListOf(2, Action(4, GeneralForm(10, "a", "A")) + Action(4, GeneralForm(30, "c", "")));
    // Comparing hex texts makes a mismatch readable byte by byte in the failure output.
    EXPECT_EQ(ToHex(out.Bytes()), ToHex(expected));

    // the written list loads into another list as the same objects
    ListEnv other;
    // The filtered output is valid input for ObjectLoadMulti on another list.
    other.ApplyMulti(out.Bytes());
    EXPECT_EQ(other.Ids(), std::vector<int32_t>({10, 30}));

    TSysObjectList empty;
    TBufferProtocol none(32);
    // With no objects and a null filter, only the zero count is written.
    empty.ObjectsSaveToBufferFilter(none, nullptr);
    EXPECT_EQ(ToHex(none.Bytes()), "00 00 00 00");
}

TEST(SysObjectList, ObjectSaveToBufferForms) {
    auto o = TCustomSysObject::Create<TGeneralSysObject>();
    o->SetId(0x0A);
    struct Case {
        uint8_t action;
        std::string bytes;
    } cases[] = {
        {1, Action(1, Saved(*o))},
        {4, Action(4, Saved(*o))},
        {6, Bytes().Hex("06 0A 00 00 00").str()},
        {2, Bytes().Hex("02").str()},
    };
    // Action 6 writes only the id, so 0x0A yields 06 0A 00 00 00. Action 2 writes the byte alone,
    // and 1 and 4 add the object's saved form.
    for (const auto& c : cases) {
        TBufferProtocol b(32);
        TSysObjectList::ObjectSaveToBuffer(o.get(), c.action, b);
        EXPECT_EQ(ToHex(b.Bytes()), ToHex(c.bytes)) << int(c.action);
    }
}

TEST(SysObjectList, ClearFirstFreesSilentlyForTheList) {
    ListEnv e;
    e.ApplyMulti(ListOf(1, Action(4, GeneralForm(1, "a", ""))));
    e.rec.Watch(*e.Get(1), "A");
    e.rec.Watch(e.list);
    // The old object's own handler hears the same 5 and 6 a delete action gives the list, then 2.
    // The list's callbacks hear only the add of id 2, so the clear does not reach them.
    e.ApplyMulti(ListOf(1, Action(4, GeneralForm(2, "b", ""))), true);
    EXPECT_EQ(e.Ids(), std::vector<int32_t>({2}));
    EXPECT_EQ(Join(e.rec.log), "A:5 A:6 A:2 L.before:3 L.change:4");
}

TEST(SysObjectList, LoadIsSilentAfterLoadIsNot) {
    ListEnv e;
    e.rec.Watch(e.list);
    // OnLoad runs while Loading is true. The clearing load inside it produces no list notification
    // at all.
    e.list.OnLoad = [&e] {
        EXPECT_TRUE(e.list.Loading());
        e.ApplyMulti(ListOf(2, Action(4, GeneralForm(1, "a", "")) + Action(4, GeneralForm(2, "b", ""))), true);
    };
    // OnAfterLoad runs once Loading is false, so the rename there is the only change the list
    // reports, with the same 0 and 1 an update action gives.
    e.list.OnAfterLoad = [&e] {
        EXPECT_FALSE(e.list.Loading());
        e.Get(2)->SetName("changed");
    };
    e.list.Load();
    EXPECT_EQ(e.Ids(), std::vector<int32_t>({1, 2}));
    EXPECT_EQ(Join(e.rec.log), "L.before:0 L.change:1");
}

// Bad input: each gets a clear error; the actions before it stay applied and
// the failing object keeps its content.
TEST(SysObjectList, BadInputLeavesTheListConsistent) {
    // Builds a form that parses up to the configuration length and then fails on -4.
    std::string badObject = [] {
        // id 5, name "broken", then a negative configuration length
        Bytes rest;
        rest.Str("broken").Str("Thing").Hex("03 01 00 01 00 01 04").Str("Daiktas").I32(-4).I32(0);
        return Bytes().I32(5).I32(int32_t(rest.size())).Raw(rest.str()).str();
    }();
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
        std::vector<int32_t> ids;  // ids in the list afterwards (5 was there before)
    } cases[] = {
        {"unknown action", ListOf(2, Action(4, GeneralForm(6, "six", "")) + Action(9, GeneralForm(8, "x", ""))),
         "Invalid list action", {5, 6}},
        {"negative count", Bytes().I32(-1).str(), "Invalid object count: -1", {5}},
        {"count beyond the bytes", ListOf(1000, Action(4, GeneralForm(6, "six", ""))), "Invalid object count: 1000", {5}},
        {"failing update rolls back", ListOf(2, Action(4, GeneralForm(6, "six", "")) + Action(1, badObject)),
         "Invalid section length: -4", {5, 6}},
        {"negative rest length on skip", ListOf(2, Action(4, GeneralForm(6, "six", "")) + Action(1, Bytes().I32(77).I32(-9).str())),
         "Invalid object length: -9", {5, 6}},
        {"rest length beyond the bytes", ListOf(1, Action(1, Bytes().I32(77).I32(500).Hex("00 00 00 00 00").str())),
         "Attempt to read beyond end of buffer!", {5}},
        {"truncated add", ListOf(1, Action(4, GeneralForm(6, "six", "").substr(0, 20))),
         "Attempt to read beyond end of buffer!", {5}},
    };
    // Each case gets a fresh list, so the state left by one failure cannot affect the next case.
    for (const auto& c : cases) {
        ListEnv e;
        e.Apply(Action(4, GeneralForm(5, "five", "C")));
        e.Apply(Action(1, GeneralForm(5, "five", "C")));  // loaded twice: later loads keep a backup
        try {
            // ApplyMulti must throw; reaching the next line counts as a failure.
            e.ApplyMulti(c.bytes);
            ADD_FAILURE() << c.name;
        } catch (const Exception& err) {
            EXPECT_STREQ(err.what(), c.message) << c.name;
        }
        // Actions before the failure stay applied, as 6 does after the unknown action. With a
        // count of 1000, the valid add that follows is not kept either.
        EXPECT_EQ(e.Ids(), c.ids) << c.name;
        // Object 5 keeps its content even when a failing update had already read the name "broken"
        // before the negative length.
        EXPECT_EQ(e.Get(5)->Name(), "five") << c.name;
        EXPECT_EQ(e.Get(5)->Config().Bytes(), "C") << c.name;
        // The apply context is reset on every failure path, as the lock is on the next line.
        EXPECT_EQ(e.Get(5)->ApplyContext(), nullptr) << c.name;
        EXPECT_EQ(e.list.ListLock().HeldByCurrentThread(), false) << c.name;
    }
}

TEST(SysObjectList, AddRefusesClonesAndDuplicates) {
    TSysObjectList list;
    auto a = TCustomSysObject::Create<TGeneralSysObject>();
    a->SetId(1);
    // The pointer is released only after Add succeeds. If Add threw, the unique pointer would
    // still free the object.
    list.Add(a.get());
    TGeneralSysObject* held = a.release();
    auto clone = TCustomSysObject::CreateClone<TGeneralSysObject>(held);
    try {
        // A clone of a listed object is refused with a bug-check error.
        list.Add(clone.get());
        FAIL();
    } catch (const EBugCheckError& e) {
        EXPECT_STREQ(e.what(), "BUGCHECK: Can not add clone to list!");
    }
    auto dup = TCustomSysObject::Create<TGeneralSysObject>();
    dup->SetId(1);
    try {
        // A second object with the same id is refused, and the message is compared verbatim.
        list.Add(dup.get());
        FAIL();
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "List does not allow duplicates ($01)");
    }
    // The refused object is left unattached, so the test still owns it.
    EXPECT_EQ(dup->List(), nullptr);
    EXPECT_EQ(list.ObjectCount(), 1);
    EXPECT_FALSE(list.ListLock().HeldByCurrentThread());
    // a clone is freed without the list hearing of it, and it does not delete the original
    clone.reset();
    EXPECT_EQ(list.ObjectCount(), 1);
    EXPECT_EQ(list.Delete(dup.get()), -1);  // never added: kept outside, so freed by Delete
    // Delete has already freed dup, so releasing it stops the unique pointer from freeing it a
    // second time.
    dup.release();
}

TEST(SysObjectList, CallbackFailuresUndoAddAndDelete) {
    TSysObjectList list;
    bool failAdded = true, failDeleted = true;
    list.OnChange = [&](TCustomSysObject*, TObjectAction a) {
        if (a == olaAdded && failAdded) throw Exception("no add");
        if (a == olaDeleted && failDeleted) throw Exception("no delete");
    };
    auto o = TCustomSysObject::Create<TGeneralSysObject>();
    o->SetId(4);
    // OnChange throws on the add, so the add is undone: the list stays empty and o keeps
    // ownership.
    EXPECT_THROW(list.Add(o.get()), Exception);
    EXPECT_EQ(list.ObjectCount(), 0);
    EXPECT_EQ(o->List(), nullptr);  // not freed: still ours
    failAdded = false;
    list.Add(o.get());
    TGeneralSysObject* held = o.release();
    // A throwing delete notification leaves the object where it was, at index 0, still attached to
    // the list.
    EXPECT_THROW(list.Delete(held), Exception);
    ASSERT_EQ(list.ObjectCount(), 1);
    EXPECT_EQ(list.Objects(0), held);
    EXPECT_EQ(held->List(), &list);
    failDeleted = false;
    // Once the callback stops throwing, Delete returns the index the object had, 0.
    EXPECT_EQ(list.Delete(held), 0);
    EXPECT_EQ(list.ObjectCount(), 0);
}

TEST(SysObjectList, ContextAndSaveRequestDuringAnAction) {
    ListEnv e;
    int context = 0;
    std::vector<std::string> seen;
    e.list.OnChange = [&](TCustomSysObject* o, TObjectAction a) {
        seen.push_back(std::to_string(a) + (o->ApplyContext() == &context ? " ctx" : " -") +
                       (o->SaveRequested() ? " save" : " -"));
    };
    // Each Apply installs its own context and save flag for that action only. So the update sees
    // the context without a save request, and the delete sees the save request without a context.
    e.Apply(Action(4, GeneralForm(1, "a", "")), &context, true);
    e.Apply(Action(1, GeneralForm(1, "b", "")), &context, false);
    e.Apply(DeleteAction(1), nullptr, true);
    EXPECT_EQ(Join(seen), "4 ctx save 1 ctx - 6 - save");
}

TEST(SysObjectList, FindObjectReachesObjectsKeptOutside) {
    ListEnv e;
    auto outside = TCustomSysObject::Create<TGeneralSysObject>();
    outside->SetId(50);
    TGeneralSysObject* kept = outside.release();
    // The list asks OnFindObject for ids it does not hold. Returning true hands it an object kept
    // elsewhere.
    e.list.OnFindObject = [&](int32_t id, TCustomSysObject*& o) {
        o = id == 50 ? kept : nullptr;
        return o != nullptr;
    };
    // The update reaches the outside object and changes it without adding it to the list.
    e.Apply(Action(1, GeneralForm(50, "outside", "")));
    EXPECT_EQ(kept->Name(), "outside");
    EXPECT_EQ(e.list.ObjectCount(), 0);
    int destroyed = 0;
    kept->AddChangeHandler([&](TCustomSysObject*, TObjectAction a) { destroyed += a == oaDestroy; });
    // a delete reaches it too, and frees it
    e.Apply(DeleteAction(50));
    // The delete action destroyed the outside object exactly once.
    EXPECT_EQ(destroyed, 1);
}

TEST(SysObjectList, FindNextAndCount) {
    ListEnv e;
    e.ApplyMulti(ListOf(2, Action(4, GeneralForm(1, "a", "")) + Action(4, GeneralForm(2, "b", ""))));
    auto area = TCustomSysObject::Create<TArea>();
    area->SetId(3);
    e.list.Add(area.release());
    int32_t index = 0;
    TArea* found = nullptr;
    // FindNext starts at index and passes over the general objects at 0 and 1. Afterwards index is
    // one past the match, 3.
    EXPECT_TRUE(e.list.FindNext(index, found));
    EXPECT_EQ(found->Id(), 3);
    EXPECT_EQ(index, 3);
    // From index 3 nothing is left, and found is set to nullptr rather than keeping the area.
    EXPECT_FALSE(e.list.FindNext(index, found));
    EXPECT_EQ(found, nullptr);
    index = 10;
    // The non-null sentinel shows that FindNextMatch clears its out parameter even when index 10
    // is past all three objects.
    TCustomSysObject* any = reinterpret_cast<TCustomSysObject*>(1);
    EXPECT_FALSE(e.list.FindNextMatch(index, any, nullptr));
    EXPECT_EQ(any, nullptr);
    // With the flag false the base class counts all three objects, and with it true it counts
    // none. The general class with true still counts its two.
    EXPECT_EQ(e.list.Count(TSysObjectClass::Of<TGeneralSysObject>(), true), 2);
    EXPECT_EQ(e.list.Count(TSysObjectClass::Of<TCustomSysObject>(), false), 3);
    EXPECT_EQ(e.list.Count(TSysObjectClass::Of<TCustomSysObject>(), true), 0);
}

TEST(SysObjectList, ClassHandlersFirstMatchOnly) {
    ListEnv e;
    std::vector<std::string> seen;
    // The area handler is registered first, so an area's notifications reach it alone. The
    // catch-all gets only the general object's, giving area:3 area:4 any:3 any:4.
    e.list.RegisterClassHandler(TSysObjectClass::Of<TArea>(), [&](TCustomSysObject*, TObjectAction a) { seen.push_back("area:" + std::to_string(a)); }, true);
    e.list.RegisterClassHandler(TSysObjectClass::Of<TCustomSysObject>(), [&](TCustomSysObject*, TObjectAction a) { seen.push_back("any:" + std::to_string(a)); }, false);
    auto area = TCustomSysObject::Create<TArea>();
    area->SetId(3);
    e.list.Add(area.release());
    e.Apply(Action(4, GeneralForm(1, "a", "")));
    EXPECT_EQ(Join(seen), "area:3 area:4 any:3 any:4");
}

TEST(SysObjectList, LockTraceNames) {
    std::vector<std::string> names;  // outlives the list, which traces its last clear
    TSysObjectList list;
    list.SetOnLockTrace([&](uint8_t event, const std::string& name, uint32_t, int32_t) {
        // Event 0, the wait, is dropped. Remove of an absent object takes and releases the lock
        // once; Delete releases it to notify and then takes it again to delete.
        if (event != 0) names.push_back(std::to_string(event) + name);
    });
    auto o = TCustomSysObject::Create<TGeneralSysObject>();
    list.Add(o.get());
    TGeneralSysObject* held = o.release();
    auto other = TCustomSysObject::Create<TGeneralSysObject>();
    other->SetId(1);
    // Clears the events from the Add so that only Remove and Delete are compared.
    names.clear();
    list.Remove(other.get());
    list.Delete(held);
    EXPECT_EQ(Join(names),
              "1TSysObjectList.Remove 2TSysObjectList.Remove/NotFound "
              "1TSysObjectList.Delete 2TSysObjectList.Delete/Notify "
              "1TSysObjectList.Delete/Delete 2TSysObjectList.Delete/Notify2");
}

// Two threads delete the same object: the second comes while the first is
// notifying outside the lock; only the first frees it.
TEST(SysObjectListConcurrency, DeleteBySeveralThreadsFreesOnce) {
    TSysObjectList list;
    std::atomic<int> destroyed{0}, beforeDelete{0};
    std::latch firstNotifying(1), secondDone(1);
    auto o = TCustomSysObject::Create<TGeneralSysObject>();
    o->SetId(1);
    // The before-delete handler parks the first deleter outside the list lock until the second
    // Delete finishes. If that Delete needed the lock, secondDone would never count down and the
    // test would hang.
    o->AddChangeHandler([&](TCustomSysObject*, TObjectAction a) {
        if (a == olaBeforeDelete) {
            ++beforeDelete;
            firstNotifying.count_down();
            secondDone.wait();
        }
        if (a == oaDestroy) ++destroyed;
    });
    TGeneralSysObject* held = o.release();
    list.Add(held);
    int32_t first = -2, second = -2;
    std::thread t1([&] { first = list.Delete(held); });
    firstNotifying.wait();
    std::thread t2([&] {
        second = list.Delete(held);
        secondDone.count_down();
    });
    t2.join();
    t1.join();
    EXPECT_EQ(first, 0);
    // The second Delete returns -1 without notifying, which a beforeDelete count of 1 confirms.
    EXPECT_EQ(second, -1);
    EXPECT_EQ(beforeDelete.load(), 1);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(list.ObjectCount(), 0);
}

// Delete actions for one id from several threads: exactly one object is freed.
TEST(SysObjectListConcurrency, DeleteActionsFromSeveralThreads) {
    // Repeated because a race between the deletes shows up only on some schedules.
    for (int round = 0; round < 100; ++round) {
        ListEnv e;
        e.Apply(Action(4, GeneralForm(1, "a", "")));
        std::atomic<int> destroyed{0};
        e.Get(1)->AddChangeHandler([&](TCustomSysObject*, TObjectAction a) { destroyed += a == oaDestroy; });
        // The latch releases all three workers together, so their deletes overlap.
        std::latch start(3);
        auto worker = [&] {
            start.arrive_and_wait();
            e.Apply(DeleteAction(1));
        };
        std::thread t1(worker), t2(worker), t3(worker);
        t1.join();
        t2.join();
        t3.join();
        // Three delete actions ran, yet the object was destroyed exactly once.
        ASSERT_EQ(destroyed.load(), 1);
        ASSERT_EQ(e.list.ObjectCount(), 0);
    }
}

// A reader that holds the list lock never sees an update half applied.
TEST(SysObjectListConcurrency, UpdatesRunUnderTheListLock) {
    ListEnv e;
    // Every update uses one of two 300-byte values for both name and configuration, so a torn
    // update shows up as the two fields differing.
    const std::string first(300, 'a'), second(300, 'b');
    e.Apply(Action(4, GeneralForm(1, first, first)));
    std::atomic<bool> stop{false};
    std::atomic<int> checks{0};
    std::thread writer([&] {
        // the updates start once the reader is reading, however the threads are scheduled
        while (checks.load() == 0) std::this_thread::yield();
        // Odd i writes first and even i writes second, so the very first update, i = 0, already
        // changes the values set up above.
        for (int i = 0; i < 2000; ++i) e.Apply(Action(1, GeneralForm(1, i % 2 ? first : second, i % 2 ? first : second)));
        stop = true;
    });
    std::string badName, badConfig;  // the first mixed state seen
    while (!stop) {
        // Both fields are read under the list lock, the lock the updates are expected to hold.
        e.list.Lock();
        TGeneralSysObject* o = e.Get(1);
        std::string name = o ? o->Name() : "(gone)";
        std::string config = o ? o->Config().Bytes() : "";
        e.list.Unlock();
        // both parts of one update, never a mix
        if ((name != first && name != second) || name != config) {
            badName = name;
            badConfig = config;
            checks = -1;  // lets a waiting writer go, so the join below cannot hang
            break;
        }
        ++checks;
    }
    writer.join();  // before any check can end the test
    EXPECT_EQ(badName, "") << "config " << badConfig;
    // Proves the reader checked at least once before the writer stopped.
    EXPECT_GT(checks.load(), 0);
}

// A handler that applies a further action to the object being changed gets
// an error instead of waiting for itself.
TEST(SysObjectList, NestedActionOnTheSameObjectIsRefused) {
    ListEnv e;
    int context = 0;
    e.Apply(Action(4, GeneralForm(1, "a", "")));
    bool refused = false;
    e.list.OnChange = [&](TCustomSysObject* o, TObjectAction a) {
        // Only the first change notification tries the nested update, so the handler cannot
        // recurse any further.
        if (a != oaChanged || refused) return;
        try {
            // Same object, same context: the list raises a bug-check error instead of waiting on
            // itself.
            e.Apply(Action(1, GeneralForm(1, "nested", "")), &context);
        } catch (const EBugCheckError&) {
            refused = true;
        }
    };
    e.Apply(Action(1, GeneralForm(1, "b", "")), &context);
    EXPECT_TRUE(refused);
    // The nested update was not applied, and the outer one stands.
    EXPECT_EQ(e.Get(1)->Name(), "b");
}

}  // namespace

namespace {

TEST(SysObjectClass, CreatesObjectsOfTheClass) {
    TSysObjectClass cls = TSysObjectClass::Of<TSysService>();
    // NewObject with no mode gives a plain object of the class, here reporting the type "Service"
    // and offline.
    TSysObjectPtr<TCustomSysObject> plain(cls.NewObject());
    TSysObjectPtr<TCustomSysObject> local(cls.NewObject(TSysObjectClass::cmLocalStatus));
    TSysObjectPtr<TCustomSysObject> readOnly(cls.NewObject(TSysObjectClass::cmReadOnly));
    EXPECT_EQ(plain->TypeName(), "Service");
    EXPECT_FALSE(dynamic_cast<TSysService*>(plain.get())->Online());
    EXPECT_TRUE(dynamic_cast<TSysService*>(local.get())->Online());  // local status starts online
    EXPECT_TRUE(readOnly->ReadOnly());
    EXPECT_TRUE(cls.Matches(plain.get(), true));
    // The base class cannot be instantiated and raises a bug check.
    EXPECT_THROW(TSysObjectClass::Of<TCustomSysObject>().NewObject(), EBugCheckError);
}

}  // namespace

namespace {

// A failing destruction handler does not stop the clear: every object is
// freed, the list ends empty and unlocked, and the first error passes on.
TEST(SysObjectList, ClearFreesEverythingAndPassesTheFirstError) {
    int destroyed = 0;
    TSysObjectList list;
    // Each of the three handlers throws when its own object is destroyed.
    for (int id = 1; id <= 3; ++id) {
        auto p = TCustomSysObject::Create<TGeneralSysObject>();
        p->SetId(id);
        p->AddChangeHandler([&destroyed, id](TCustomSysObject*, TObjectAction a) {
            if (a != oaDestroy) return;
            ++destroyed;
            throw Exception("destroy " + std::to_string(id));
        });
        list.Add(p.release());
    }
    try {
        list.Clear();
        FAIL();
    } catch (const Exception& e) {
        // Only the first error, from object 1, passes on.
        EXPECT_STREQ(e.what(), "destroy 1");
    }
    // All three objects were still destroyed, and the list ends empty, not clearing and unlocked.
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(list.ObjectCount(), 0);
    EXPECT_FALSE(list.Clearing());
    EXPECT_FALSE(list.ListLock().HeldByCurrentThread());
}

}  // namespace
