// Hand-offs through queues that ThreadSanitizer cannot see into.
//
// A job handed to another thread through a GLib main context or Qt's event queue is ordered by
// the library's own locks and atomics, which ThreadSanitizer does not see (the libraries are not
// instrumented): it would take the job's run for a race with its making. handOffRelease(key) on
// the posting thread, after the job is made, and handOffAcquire(key) on the running thread, before
// the job is touched, tell it of that order: what the poster did before the release happens before
// what the runner does after the acquire. Key both on the job's own storage, so that unrelated
// jobs stay unordered (ThreadSanitizer forgets a key's order when its memory is freed).
//
// Both compile to nothing without ThreadSanitizer. Thread-safe.
#pragma once

#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define TALKWEFT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALKWEFT_THREAD_SANITIZER 1
#endif
#endif

#if defined(TALKWEFT_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace talkweft::platform {

inline void handOffRelease([[maybe_unused]] const void* key) {
#if defined(TALKWEFT_THREAD_SANITIZER)
    __tsan_release(const_cast<void*>(key));
#endif
}

inline void handOffAcquire([[maybe_unused]] const void* key) {
#if defined(TALKWEFT_THREAD_SANITIZER)
    __tsan_acquire(const_cast<void*>(key));
#endif
}

// A callable for a queue that stores it where the poster cannot name it (Qt's queued calls copy
// the callable into an object of their own): its move into that storage, the poster's last write
// there, releases on the new copy; its call acquires and, once done, releases again, as the poster
// may be the one that frees it afterwards; its destruction acquires, unless it was moved from.
template <class F>
class HandedOff {
public:
    explicit HandedOff(F f) : f_(std::move(f)) {}
    HandedOff(HandedOff&& other) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(other.f_)) {
        other.live_ = false;
        handOffRelease(this);
    }
    HandedOff(const HandedOff&) = delete;
    HandedOff& operator=(const HandedOff&) = delete;
    HandedOff& operator=(HandedOff&&) = delete;
    ~HandedOff() {
        if (live_) handOffAcquire(this);
    }

    void operator()() {
        handOffAcquire(this);
        f_();
        handOffRelease(this);
    }

private:
    F f_;
    bool live_ = true;
};

}  // namespace talkweft::platform
