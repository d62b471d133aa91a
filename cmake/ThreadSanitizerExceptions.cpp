// Linked into every program of the ThreadSanitizer build (TALKWEFT_SANITIZE_THREAD), and only there.
//
// An exception that several threads rethrow from one std::exception_ptr (a shared load's stored
// failure, handed to every caller) is freed by whichever thread lets go of it last, after an atomic
// reference count inside libstdc++. ThreadSanitizer does not see that library's atomics, so it takes
// the other threads' reads of the exception for races with the free. The linker sends our code's
// calls that let go of an exception (ending a catch block, releasing an exception_ptr) here. Each
// such call, under a lock of that exception's own, first acquires and then releases on the
// exception's address for ThreadSanitizer: whoever lets go of it later, the last one included, is
// ordered after everything the earlier ones did with it. Only threads that share one exception
// are ordered so: catch blocks of different exceptions stay unordered, so a race between them is
// reported. (ThreadSanitizer forgets the order kept on an address when the memory there is freed.)
//
// The locks are striped by address and are invisible to ThreadSanitizer: were it to see them, two
// exceptions on one stripe would order their catch blocks. They are recursive, as an exception's
// destructor may itself catch one. (An exception whose destructor waited for another thread to end
// a catch block of an exception on the same stripe would wait forever; ours hold only values.)
#include <pthread.h>
#include <sanitizer/tsan_interface.h>
#include <sched.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

extern "C" {
void __real___cxa_end_catch();
// std::__exception_ptr::exception_ptr::_M_release(), which the inline destructor calls.
void __real__ZNSt15__exception_ptr13exception_ptr10_M_releaseEv(void* self);
}

namespace {

// Neither instrumented nor seen: a spin lock with its owner and depth, taken only around the short
// release of one exception.
struct alignas(64) Stripe {
    pthread_t owner;
    bool held;
    unsigned depth;
};

constexpr std::size_t STRIPES = 256;
Stripe stripes[STRIPES];

Stripe& stripeOf(const void* object) {
    // Exception objects are at least 16-byte aligned: the low bits say nothing.
    return stripes[(reinterpret_cast<std::uintptr_t>(object) >> 4) % STRIPES];
}

__attribute__((disable_sanitizer_instrumentation, noinline)) void lockStripe(Stripe& s) {
    const pthread_t self = pthread_self();
    if (__atomic_load_n(&s.held, __ATOMIC_ACQUIRE) && pthread_equal(__atomic_load_n(&s.owner, __ATOMIC_RELAXED), self)) {
        ++s.depth;
        return;
    }
    while (__atomic_exchange_n(&s.held, true, __ATOMIC_ACQUIRE)) sched_yield();
    __atomic_store_n(&s.owner, self, __ATOMIC_RELAXED);
    s.depth = 1;
}

__attribute__((disable_sanitizer_instrumentation, noinline)) void unlockStripe(Stripe& s) {
    if (--s.depth > 0) return;
    __atomic_store_n(&s.owner, pthread_t{}, __ATOMIC_RELAXED);
    __atomic_store_n(&s.held, false, __ATOMIC_RELEASE);
}

// Lets go of the exception at `object` through `release`, ordered after every earlier hand of it.
template <class Release>
void letGo(void* object, Release release) {
    if (object == nullptr) {  // no C++ exception (a foreign one): nothing is shared
        release();
        return;
    }
    Stripe& stripe = stripeOf(object);
    lockStripe(stripe);
    __tsan_acquire(object);
    __tsan_release(object);
    release();
    unlockStripe(stripe);
}

// The exception the innermost catch block handles (for a rethrown exception_ptr, the shared one).
void* caughtObject() {
    // std::current_exception() holds a reference of its own: it is read and dropped unseen by the
    // wrapper below, with the raw call, never through the exception_ptr's destructor.
    alignas(std::exception_ptr) unsigned char storage[sizeof(std::exception_ptr)];
    auto* current = new (storage) std::exception_ptr(std::current_exception());
    void* object = nullptr;
    std::memcpy(&object, current, sizeof object);
    if (object != nullptr) __real__ZNSt15__exception_ptr13exception_ptr10_M_releaseEv(current);
    return object;
}

}  // namespace

extern "C" {

void __wrap___cxa_end_catch() { letGo(caughtObject(), [] { __real___cxa_end_catch(); }); }

void __wrap__ZNSt15__exception_ptr13exception_ptr10_M_releaseEv(void* self) {
    void* object = nullptr;
    std::memcpy(&object, self, sizeof object);
    letGo(object, [self] { __real__ZNSt15__exception_ptr13exception_ptr10_M_releaseEv(self); });
}

}  // extern "C"
