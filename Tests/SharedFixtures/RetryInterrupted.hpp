// Blocking system calls of test helpers and fuzz harnesses, called again when a signal interrupts
// them. A handler installed without SA_RESTART (libFuzzer's timeout alarm is one) makes a blocked
// read, recv, write, poll or waitpid return -1 with errno EINTR: that is neither the end of the
// data nor a failure, and taking it for either makes a test fail at random.
#pragma once

#include <cerrno>

namespace sharedfixtures {

// `call()` (a system call returning a negative value on failure), repeated for as long as it fails
// with EINTR; its first other result.
template <class Call>
auto retryInterrupted(Call&& call) -> decltype(call()) {
    for (;;) {
        const auto result = call();
        if (!(result < 0 && errno == EINTR)) return result;
    }
}

}  // namespace sharedfixtures
