// Linked into every program of the ThreadSanitizer build (TALKWEFT_SANITIZE_THREAD), and only there.
//
// An exception that several threads rethrow from one std::exception_ptr (a shared load's stored
// failure, handed to every caller) is freed by whichever thread lets go of it last, after an atomic
// reference count inside libstdc++. ThreadSanitizer does not see that library's atomics, so it takes
// the other threads' reads of the exception for races with the free. The linker sends our code's
// calls that let go of an exception (ending a catch block, releasing an exception_ptr) here, where
// they run under one lock that ThreadSanitizer does see: every earlier read is then ordered before
// the free. (An exception whose destructor waited for another thread to end a catch block would wait
// forever here; ours hold only values.)
#include <pthread.h>

namespace {
// Constant-initialised and never destroyed: exceptions are still caught while the process exits.
// Recursive: an exception's destructor may itself catch one.
pthread_mutex_t exceptionRelease = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
}  // namespace

extern "C" {

void __real___cxa_end_catch();
void __wrap___cxa_end_catch() {
    pthread_mutex_lock(&exceptionRelease);
    __real___cxa_end_catch();
    pthread_mutex_unlock(&exceptionRelease);
}

// std::__exception_ptr::exception_ptr::_M_release(), which the inline destructor calls.
void __real__ZNSt15__exception_ptr13exception_ptr10_M_releaseEv(void* self);
void __wrap__ZNSt15__exception_ptr13exception_ptr10_M_releaseEv(void* self) {
    pthread_mutex_lock(&exceptionRelease);
    __real__ZNSt15__exception_ptr13exception_ptr10_M_releaseEv(self);
    pthread_mutex_unlock(&exceptionRelease);
}

}  // extern "C"
