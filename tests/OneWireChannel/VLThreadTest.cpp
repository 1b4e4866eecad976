// The periodic task thread: task order, error reports, pausing at the safe
// point between passes, resuming and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "CustomChannel.h"
#include "testutil/NoNewThreads.h"
#include "vlThread.h"

using namespace vorlak;
using namespace std::chrono_literals;

namespace {

// Polls every 1 ms, ms times in all, then tries once more.
bool WaitFor(const std::function<bool()>& cond, int ms = 3000) {
    for (int i = 0; i < ms; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

// Collects OnText reports under a mutex, because the task thread adds while the test reads. Get
// returns a copy, so the caller reads without holding the lock.
struct Reports {
    std::mutex lock;
    std::vector<std::string> texts;
    void Add(const std::string& t) {
        std::lock_guard<std::mutex> g(lock);
        texts.push_back(t);
    }
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> g(lock);
        return texts;
    }
};

}  // namespace

// Tasks added first to third run third, second, first in each pass. Six entries cover two passes,
// and Interval 1 keeps the passes quick.
TEST(VLThread, TheTaskAddedLastRunsFirstInEveryPass) {
    TVLThread t("Periodic tasks");
    t.Interval = 1;
    std::mutex lock;
    std::vector<std::string> order;
    for (const char* name : {"first", "second", "third"})
        t.AddTask(name, false, false, [&, name] {
            std::lock_guard<std::mutex> g(lock);
            order.push_back(name);
        });
    t.Resume();
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(lock);
        return order.size() >= 6;
    }));
    t.Stop();
    // Only the first six entries are compared, because more passes may run before Stop.
    std::vector<std::string> firstTwo(order.begin(), order.begin() + 6);
    EXPECT_EQ(firstTwo, (std::vector<std::string>{"third", "second", "first", "third", "second", "first"}));
}

// A task added with the third argument true is removed after its first error, so Drops runs once
// and two tasks remain. Each failure sends one report of thread, task, exception class and message
// joined by CRLF. Drops was added last, so it reports before Keeps in the first pass.
TEST(VLThread, TaskErrorsAreReportedOncePerPassAndRemovedWhenAsked) {
    TVLThread t("Periodic tasks");
    t.Interval = 1;
    Reports reports;
    t.OnText = [&](const std::string& s) { reports.Add(s); };
    std::atomic<int> keepRuns{0}, dropRuns{0}, goodRuns{0};
    t.AddTask("Good", false, false, [&] { ++goodRuns; });
    t.AddTask("Keeps", false, false, [&] {
        ++keepRuns;
        throw EChannelError("Channel not open!");
    });
    t.AddTask("Drops", false, true, [&] {
        ++dropRuns;
        throw std::runtime_error("gone");
    });
    t.Resume();
    ASSERT_TRUE(WaitFor([&] { return keepRuns.load() >= 3 && goodRuns.load() >= 3; }));
    t.Stop();
    EXPECT_EQ(dropRuns.load(), 1);
    EXPECT_EQ(t.TaskCount(), 2);
    std::vector<std::string> texts = reports.Get();
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0],
              "Exception in \"Periodic tasks\" thread\r\nMethod name: Drops\r\nException class: runtime_error\r\n"
              "Message: gone");
    EXPECT_EQ(texts[1],
              "Exception in \"Periodic tasks\" thread\r\nMethod name: Keeps\r\nException class: EChannelError\r\n"
              "Message: Channel not open!");
    // Every report but the one from Drops comes from Keeps. The comparison allows one Keeps run
    // that was counted without its report yet being read.
    int keeps = 0;
    for (const auto& s : texts) keeps += s.find("Method name: Keeps") != std::string::npos;
    EXPECT_EQ(keeps, int(texts.size()) - 1);
    EXPECT_GE(keeps, keepRuns.load() - 1);
}

// A thread that is never resumed starts paused. Pause returns at once, Stop finishes it, and no
// task ever runs.
TEST(VLThread, PauseAndStopOfAThreadThatNeverStarted) {
    std::atomic<int> runs{0};
    {
        TVLThread t("idle");
        t.AddTask("count", false, false, [&] { ++runs; });
        EXPECT_TRUE(t.Paused());
        t.Pause();  // returns at once
        t.Stop();
        EXPECT_TRUE(t.Finished());
    }
    EXPECT_EQ(runs.load(), 0);
}

// A Resume that cannot create the thread leaves it as it was: a Pause (the
// service's next core drop or stop) returns at once instead of waiting for a
// thread that does not exist, a stop does not try again, and a later Resume
// starts it.
TEST(VLThread, AThreadTheHostRefusesLeavesItPausedAndStartableAgain) {
    // Held by unique_ptr so it can be released instead of destroyed if Pause hangs.
    auto t = std::make_unique<TVLThread>("refused");
    t->Interval = 1;
    std::atomic<int> runs{0};
    t->AddTask("count", false, false, [&] { ++runs; });
    std::atomic<bool> pauseAsked{false}, pauseReturned{false};
    // The pauser thread must exist before NoNewThreads begins, because no thread can be created
    // inside that scope.
    std::thread pauser([&] {  // created before threads are refused
        while (!pauseAsked.load()) std::this_thread::sleep_for(1ms);
        t->Pause();
        pauseReturned.store(true);
    });
    {
        testutil::NoNewThreads refused;
        // Resume raises std::system_error when the thread cannot be made, and the object stays
        // paused.
        EXPECT_THROW(t->Resume(), std::system_error);
        EXPECT_TRUE(t->Paused());
        pauseAsked.store(true);
        bool returned = WaitFor([&] { return pauseReturned.load(); });
        if (!returned) {
            ADD_FAILURE() << "the Pause after the refused Resume waits for ever";
            pauser.detach();  // it and the thread object are left as they are
            t.release();
            return;
        }
        pauser.join();
        {
            TVLThread stopped("stopped unstarted");
            EXPECT_NO_THROW(stopped.Stop());  // no thread is asked for to stop one that never ran
            EXPECT_TRUE(stopped.Finished());
        }
    }
    EXPECT_EQ(runs.load(), 0);
    // Outside the refusal, the same object resumes and runs its task.
    t->Resume();
    ASSERT_TRUE(WaitFor([&] { return runs.load() > 2; }));
    t->Pause();
    EXPECT_TRUE(t->Paused());
    t->Stop();
    EXPECT_TRUE(t->Finished());
}

// Pause blocks until the current pass ends. While the slow task waits for release, the pauser
// stays blocked for 30 ms. After release, no run happens while paused, and Resume starts passes
// again.
TEST(VLThread, PauseWaitsForTheEndOfThePassAndNoTaskRunsWhilePaused) {
    TVLThread t("Periodic tasks");
    t.Interval = 1;
    std::atomic<bool> inTask{false}, release{false};
    std::atomic<int> runs{0};
    t.AddTask("slow", false, false, [&] {
        inTask.store(true);
        while (!release.load()) std::this_thread::sleep_for(1ms);
        ++runs;
        inTask.store(false);
    });
    t.Resume();
    ASSERT_TRUE(WaitFor([&] { return inTask.load(); }));
    std::atomic<bool> pauseReturned{false};
    std::thread pauser([&] {
        t.Pause();
        pauseReturned.store(true);
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(pauseReturned.load());  // the task is still in its pass
    release.store(true);
    pauser.join();
    EXPECT_TRUE(t.Paused());
    EXPECT_FALSE(inTask.load());
    int atPause = runs.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs.load(), atPause);
    t.Resume();
    ASSERT_TRUE(WaitFor([&] { return runs.load() > atPause + 2; }));
    EXPECT_FALSE(t.Paused());
    t.Stop();
}

// AddTask on a running thread pauses it around the change and then resumes it, so b starts
// running. On a paused thread it leaves the thread paused, so c runs only after Resume.
TEST(VLThread, AddTaskPausesARunningThreadAndKeepsAPausedOnePaused) {
    TVLThread t("Periodic tasks");
    t.Interval = 1;
    std::atomic<int> a{0}, b{0};
    t.AddTask("a", false, false, [&] { ++a; });
    t.Resume();
    ASSERT_TRUE(WaitFor([&] { return a.load() > 0; }));
    t.AddTask("b", false, false, [&] { ++b; });  // running: paused around the change, then running again
    ASSERT_TRUE(WaitFor([&] { return b.load() > 2; }));
    t.Pause();
    std::atomic<int> c{0};
    t.AddTask("c", false, false, [&] { ++c; });
    EXPECT_TRUE(t.Paused());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(c.load(), 0);
    t.Resume();
    ASSERT_TRUE(WaitFor([&] { return c.load() > 0; }));
    t.Stop();
}

// A thread body that fails outside its tasks.
class DyingThread : public TVLThread {
public:
    using TVLThread::TVLThread;

protected:
    // Fails outside any task, so the thread ends with one fatal report instead of per-task
    // reports.
    void Execute() override { throw std::runtime_error("broken loop"); }
};

// The thread ends on its own. Pause must not wait for a pass end that never comes. Exactly one
// fatal report is sent, and FatalException keeps the error.
TEST(VLThread, AFatalErrorEndsTheThreadAndAPauseDoesNotWaitForIt) {
    DyingThread t("dies");
    Reports reports;
    t.OnText = [&](const std::string& s) { reports.Add(s); };
    t.Resume();
    ASSERT_TRUE(WaitFor([&] { return t.Finished(); }));
    t.Pause();  // the pause point is never reached: the end of the thread ends the wait
    EXPECT_TRUE(t.Finished());
    ASSERT_EQ(reports.Get().size(), 1u);
    EXPECT_EQ(reports.Get()[0],
              "Fatal exception in \"dies\" thread\r\nException class: runtime_error\r\nMessage: broken loop");
    EXPECT_TRUE(t.FatalException() != nullptr);
}

// A task added with the second argument true is handed to the runner set by SetMainThreadRunner.
// This runner counts the task, then calls it, and InSync is true inside the task and false after
// Stop.
TEST(VLThread, SynchronisedTasksGoThroughTheMainThreadRunner) {
    std::atomic<int> viaRunner{0};
    std::thread::id ranOn;
    TVLThread::SetMainThreadRunner([&](const std::function<void()>& task) {
        ++viaRunner;
        task();
    });
    TVLThread t("sync");
    t.Interval = 1;
    std::atomic<int> runs{0};
    std::atomic<bool> sawInSync{false};
    t.AddTask("synced", true, false, [&] {
        sawInSync.store(t.InSync());
        ++runs;
    });
    t.Resume();
    ASSERT_TRUE(WaitFor([&] { return runs.load() >= 2; }));
    t.Stop();
    // The runner is static and captures locals of this test, so it is cleared before they go out
    // of scope.
    TVLThread::SetMainThreadRunner(nullptr);
    EXPECT_GE(viaRunner.load(), 2);
    EXPECT_TRUE(sawInSync.load());
    EXPECT_FALSE(t.InSync());
}
