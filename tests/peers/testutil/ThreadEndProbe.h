// Shows whether a call that does its work on a thread of its own returns
// before that thread has ended. Hook() is installed as the thread's end hook:
// it holds the thread in its last steps until the call has returned, or for
// at most 500 ms. The caller says CallReturned() right after the call; the
// probe then tells whether the thread was held at all and whether the call
// returned while it was.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace vorlak::testutil {

class ThreadEndProbe {
public:
    // The hook keeps the state alive: a thread may still hold it after the probe.
    std::function<void()> Hook() const {
        return [state = state_] {
            std::unique_lock<std::mutex> l(state->m);
            state->held = true;
            state->returnedWhileHeld =
                state->cv.wait_for(l, std::chrono::milliseconds(500), [&] { return state->returned; });
            state->released = true;
            state->cv.notify_all();
        };
    }

    // Marks the call returned, and waits (up to 10 s) for a held thread to go on.
    void CallReturned() {
        std::unique_lock<std::mutex> l(state_->m);
        state_->returned = true;
        state_->cv.notify_all();
        state_->cv.wait_for(l, std::chrono::seconds(10), [&] { return state_->released; });
    }

    bool Held() const {
        std::lock_guard<std::mutex> l(state_->m);
        return state_->held;
    }
    bool ReturnedWhileHeld() const {
        std::lock_guard<std::mutex> l(state_->m);
        return state_->returnedWhileHeld;
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool held = false, returned = false, returnedWhileHeld = false, released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vorlak::testutil
