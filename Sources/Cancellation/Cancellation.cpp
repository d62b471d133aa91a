#include "Cancellation/Cancellation.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace cancellation {

namespace {
thread_local std::stop_token tCurrentToken;
}

std::stop_token currentStopToken() { return tCurrentToken; }

bool isCancelled() { return tCurrentToken.stop_requested(); }

void checkCancellation() {
    if (tCurrentToken.stop_requested()) throw CancellationError();
}

bool sleepUnlessStopped(std::stop_token stop, std::chrono::nanoseconds period) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, stop, period, [] { return false; });
    return stop.stop_requested();
}

CancellationScope::CancellationScope(std::stop_token token) : previous_(std::move(tCurrentToken)) {
    tCurrentToken = std::move(token);
}

CancellationScope::~CancellationScope() { tCurrentToken = std::move(previous_); }

}  // namespace cancellation
