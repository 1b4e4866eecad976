// A general worker thread that runs a list of named tasks again and again
// with a pause between passes, reports the exceptions of its tasks as text
// instead of dying, and can be paused and resumed from other threads at a
// safe point between passes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlak {

struct TThreadProcRec {
    void (*Proc)() = nullptr;        // run when set
    std::function<void()> Method;    // run when Proc is not set
    std::string Name;
    bool Synchronize = false;        // run in the main thread
    bool RemoveOnError = false;      // drop the task after it raised
};

// The class name of an exception for reports ("EChannelError").
std::string ExceptionClassName(const std::exception& e);

class TVLThread {
public:
    using TTextEvent = std::function<void(const std::string& text)>;
    using TNotifyEvent = std::function<void(TVLThread& sender)>;
    // Runs a task in the main thread and returns when it has run.
    using TMainThreadRunner = std::function<void(const std::function<void()>& task)>;

    // Created suspended and paused; the first Resume starts it.
    explicit TVLThread(const std::string& name);
    virtual ~TVLThread();
    TVLThread(const TVLThread&) = delete;
    TVLThread& operator=(const TVLThread&) = delete;

    // Appends a task; a running thread is paused around the change (and stays paused if it was).
    void AddTask(const std::string& name, bool synchronize, bool removeOnError, std::function<void()> method);
    void AddTask(const std::string& name, bool synchronize, bool removeOnError, void (*proc)());

    // Returns when the thread stands at its pause point (at once for a thread
    // that never started or has ended).
    void Pause();
    // Starts the thread the first time; later releases it from its pause point.
    void Resume();
    // Tells the thread to end, releases or starts it, and waits for its end.
    void Stop();

    TTextEvent OnText;
    TNotifyEvent OnStopWait;
    const std::string ThreadName;
    std::atomic<uint32_t> Interval{30};

    bool Paused() const { return paused_.load(); }
    bool PauseRequested() const { return pauseRequested_.load(); }
    bool InSync() const { return inSync_.load(); }
    bool Terminated() const { return terminated_.load(); }
    bool Finished() const { return finished_.load(); }
    // The exception that ended the thread, when one did.
    std::exception_ptr FatalException() const;
    int32_t TaskCount() const;

    // How synchronised tasks reach the main thread (process-wide). Without a
    // runner they run on the worker, one at a time across the process.
    static void SetMainThreadRunner(TMainThreadRunner runner);

protected:
    virtual void Execute();
    void CheckPause();
    void RunMethod(bool synchronize, const std::function<void()>& method);
    void RunProc(void (*proc)(), bool synchronize);
    void ReportText(const std::string& text);

private:
    void ThreadMain();
    void AddRecord(std::unique_ptr<TThreadProcRec> rec);
    void Sleep(uint32_t ms);

    mutable std::mutex lock_;        // guards tasks_, fatal_, started_ and the hand-over below
    std::condition_variable cv_;
    std::vector<std::unique_ptr<TThreadProcRec>> tasks_;
    std::thread thread_;
    bool started_ = false;
    std::exception_ptr fatal_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> paused_{true};
    std::atomic<bool> pauseRequested_{false};
    std::atomic<bool> inSync_{false};
};

}  // namespace vorlak
