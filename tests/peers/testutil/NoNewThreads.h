// While a NoNewThreads lives, no new thread can be created in this process:
// the default stack of a new thread is larger than the address space, so its
// creation fails as it does when the host is out of threads or memory.
// Threads that already run are not touched.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <stdexcept>

namespace vorlak::testutil {

class NoNewThreads {
public:
    NoNewThreads() {
        if (pthread_getattr_default_np(&saved_) != 0) throw std::runtime_error("pthread_getattr_default_np failed");
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, size_t(1) << 47);
        int r = pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
        if (r != 0) {
            pthread_attr_destroy(&saved_);
            throw std::runtime_error("pthread_setattr_default_np failed");
        }
    }
    ~NoNewThreads() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;

private:
    pthread_attr_t saved_;
};

}  // namespace vorlak::testutil
