/*
 * Runs a list of tasks over and over on one worker thread: each pass calls the tasks from last to
 * first, reports any exception through OnText, then sleeps for Interval milliseconds. The first
 * Resume creates the thread, Pause asks it to halt at its pause point at the start of a pass and
 * waits until it is there, and Stop ends it and joins it. lock_ guards the task list and fatal_,
 * and cv_ carries the pause, resume and end signals both ways. Tasks marked to synchronise run
 * through the installed main-thread runner, or under one process-wide mutex when none is
 * installed.
 */
#include "vlThread.h"


#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include "Foundation/Utilities.h"

namespace vorlak {

namespace {
std::mutex g_syncLock;  // serialises synchronised tasks when no main-thread runner is installed
std::mutex g_runnerLock;
// The runner is shared by every TVLThread and read under g_runnerLock.
TVLThread::TMainThreadRunner g_runner;
}  // namespace

void TVLThread::SetMainThreadRunner(TMainThreadRunner runner) {
    std::lock_guard<std::mutex> g(g_runnerLock);
    g_runner = std::move(runner);
}

TVLThread::TVLThread(const std::string& name) : ThreadName(name) {}

TVLThread::~TVLThread() { Stop(); }

int32_t TVLThread::TaskCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return int32_t(tasks_.size());
}

std::exception_ptr TVLThread::FatalException() const {
    std::lock_guard<std::mutex> g(lock_);
    return fatal_;
}

void TVLThread::AddTask(const std::string& name, bool synchronize, bool removeOnError, std::function<void()> method) {
    auto rec = std::make_unique<TThreadProcRec>();
    rec->Method = std::move(method);
    rec->Name = name;
    rec->Synchronize = synchronize;
    rec->RemoveOnError = removeOnError;
    AddRecord(std::move(rec));
}

void TVLThread::AddTask(const std::string& name, bool synchronize, bool removeOnError, void (*proc)()) {
    auto rec = std::make_unique<TThreadProcRec>();
    rec->Proc = proc;
    rec->Name = name;
    rec->Synchronize = synchronize;
    rec->RemoveOnError = removeOnError;
    AddRecord(std::move(rec));
}

// The thread is held at its pause point while the list grows, so no pass is running. A thread that
// was paused before stays paused afterwards, whether the insert succeeds or raises.
void TVLThread::AddRecord(std::unique_ptr<TThreadProcRec> rec) {
    bool wasPaused = paused_.load();
    Pause();
    try {
        std::lock_guard<std::mutex> g(lock_);
        tasks_.push_back(std::move(rec));
    } catch (...) {
        if (!wasPaused) Resume();
        throw;
    }
    if (!wasPaused) Resume();
}

void TVLThread::Pause() {
    if (paused_.load()) return;
    std::unique_lock<std::mutex> l(lock_);
    // The flags are checked again under the lock, since another thread may have paused or ended
    // the worker in the meantime.
    if (paused_.load() || finished_.load()) return;
    pauseRequested_.store(true);
    // The thread reaches its pause point after its pass and its sleep; one
    // that has ended (a fatal exception) never does, so its end also ends the wait.
    while (!paused_.load() && !finished_.load()) cv_.wait_for(l, std::chrono::milliseconds(10));
}

void TVLThread::Resume() {
    std::lock_guard<std::mutex> g(lock_);
    if (!started_) {
        // A thread stopped before it ever ran is not started for that: it has
        // nothing to finish.
        if (terminated_.load()) {
            finished_.store(true);
            return;
        }
        paused_.store(false);  // from here on a Pause must wait for the pause point
        try {
            thread_ = std::thread([this] { ThreadMain(); });
        } catch (...) {
            // No thread (the host is out of threads or memory): still paused
            // and not started, so a Pause does not wait for a pause point no
            // thread will reach and a later Resume tries again.
            paused_.store(true);
            throw;
        }
        started_ = true;
        return;
    }
    // Clearing the request and notifying releases a thread waiting in CheckPause. It also stops a
    // request the thread has not yet reached from taking effect.
    pauseRequested_.store(false);
    cv_.notify_all();
}

void TVLThread::Stop() {
    // Setting terminated_ first means the Resume below wakes a paused or sleeping thread, whose
    // waits end on termination. It also keeps a thread that never started from starting.
    terminated_.store(true);
    Resume();
    // While a synchronised task is running, the caller's OnStopWait is called again and again, so
    // a runner that needs the stopping thread to do the task can still finish it.
    if (OnStopWait)
        while (inSync_.load()) {
            OnStopWait(*this);
            std::this_thread::yield();
        }
    // A task that calls Stop on its own thread is not joined, since a thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Runs on the worker at the start of each pass. It marks the thread paused, wakes the waiting
// Pause, and waits until Resume withdraws the request or Stop ends the thread.
void TVLThread::CheckPause() {
    if (!pauseRequested_.load()) return;
    std::unique_lock<std::mutex> l(lock_);
    if (!pauseRequested_.load()) return;
    paused_.store(true);
    cv_.notify_all();
    cv_.wait(l, [this] { return !pauseRequested_.load() || terminated_.load(); });
    pauseRequested_.store(false);
    paused_.store(false);
}

// The wait ends early once terminated_ is set and cv_ is notified, so Stop does not wait out the
// interval.
void TVLThread::Sleep(uint32_t ms) {
    std::unique_lock<std::mutex> l(lock_);
    cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return terminated_.load(); });
}

void TVLThread::ReportText(const std::string& text) {
    if (OnText) OnText(text);
}

void TVLThread::RunMethod(bool synchronize, const std::function<void()>& method) {
    if (!synchronize) {
        method();
        return;
    }
    // The runner is copied under its lock, so installing another runner during the call does not
    // change it. inSync_ is true only while the task runs and is cleared on the way out, even when
    // the task raises.
    TMainThreadRunner runner;
    {
        std::lock_guard<std::mutex> g(g_runnerLock);
        runner = g_runner;
    }
    inSync_.store(true);
    try {
        if (runner) {
            runner(method);
        } else {
            // Without a runner, every synchronised task of every thread runs one at a time under
            // this mutex.
            std::lock_guard<std::mutex> g(g_syncLock);
            method();
        }
    } catch (...) {
        inSync_.store(false);
        throw;
    }
    inSync_.store(false);
}

void TVLThread::RunProc(void (*proc)(), bool synchronize) {
    RunMethod(synchronize, [proc] { proc(); });
}

// Only exceptions that escape Execute itself arrive here, because task exceptions are caught
// inside Execute. Either way the thread ends: finished_ and terminated_ are set and a waiting
// Pause is woken.
void TVLThread::ThreadMain() {
    try {
        Execute();
    } catch (const std::exception& e) {
        ReportText("Fatal exception in \"" + ThreadName + "\" thread\r\nException class: " + ExceptionClassName(e) +
                   "\r\nMessage: " + e.what());
        std::lock_guard<std::mutex> g(lock_);
        fatal_ = std::current_exception();
    } catch (...) {
        ReportText("Fatal exception in \"" + ThreadName + "\" thread\r\nException class: unknown\r\nMessage: ");
        std::lock_guard<std::mutex> g(lock_);
        fatal_ = std::current_exception();
    }
    std::lock_guard<std::mutex> g(lock_);
    finished_.store(true);
    terminated_.store(true);
    cv_.notify_all();
}

void TVLThread::Execute() {
    paused_.store(false);
    if (!ThreadName.empty()) SetThreadName(ThreadName);
    while (!terminated_.load()) {
        CheckPause();
        int32_t i;
        {
            std::lock_guard<std::mutex> g(lock_);
            // Tasks run from the last index down, so erasing a failed task at i leaves the indexes
            // still to come unchanged.
            i = int32_t(tasks_.size()) - 1;
        }
        for (; i >= 0 && !terminated_.load(); --i) {
            TThreadProcRec* task;
            {
                std::lock_guard<std::mutex> g(lock_);
                // The record is owned by a unique_ptr, so the pointer used outside the lock stays
                // valid even if the vector grows.
                task = tasks_[size_t(i)].get();
            }
            std::string failure;
            try {
                if (task->Proc)
                    RunProc(task->Proc, task->Synchronize);
                else if (task->Method)
                    RunMethod(task->Synchronize, task->Method);
                // A task that returns normally skips the report below.
                continue;
            } catch (const std::exception& e) {
                failure = "Exception in \"" + ThreadName + "\" thread\r\nMethod name: " + task->Name +
                          "\r\nException class: " + ExceptionClassName(e) + "\r\nMessage: " + e.what();
            } catch (...) {
                failure = "Exception in \"" + ThreadName + "\" thread\r\nMethod name: " + task->Name +
                          "\r\nException class: unknown\r\nMessage: ";
            }
            ReportText(failure);
            if (task->RemoveOnError) {
                std::lock_guard<std::mutex> g(lock_);
                tasks_.erase(tasks_.begin() + i);
            }
        }
        // Interval is read anew for each pass, so a change takes effect at the next sleep.
        if (!terminated_.load()) Sleep(Interval.load());
    }
}

}  // namespace vorlak
