// The ThreadSanitizer build orders the threads that let go of one shared exception (the last of
// them frees it), and nothing else: a race between the catch blocks of different exceptions is
// still reported.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/HandOff.hpp"

namespace {

#if defined(TALKWEFT_THREAD_SANITIZER)
constexpr bool underThreadSanitizer = true;
#else
constexpr bool underThreadSanitizer = false;
#endif

// Its fields are read and written by our own (instrumented) code, which a free must come after.
struct Failure : std::exception {
    explicit Failure(int code) : code(code), text("failure " + std::to_string(code)) {}
    int code;
    std::string text;
};

TEST(ExceptionHandOff, ThreadsRethrowingOneExceptionAreOrderedBeforeItsFree) {
    if (!underThreadSanitizer) GTEST_SKIP() << "a check of the ThreadSanitizer build";
    // Run under ThreadSanitizer, this test fails on a report when the free of the exception, by
    // whichever thread lets go of it last, is not ordered after the other threads' reads of it.
    for (int round = 0; round < 20; ++round) {
        auto shared = std::make_exception_ptr(Failure(round));
        std::array<std::size_t, 4> seen{};
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([error = shared, &slot = seen[i]]() mutable {
                try {
                    std::rethrow_exception(error);
                } catch (const Failure& failure) {
                    slot = failure.text.size() + static_cast<std::size_t>(failure.code);
                }
                error = nullptr;
            });
        }
        shared = nullptr;  // the threads hold the last references
        for (auto& t : threads) t.join();
        for (const auto n : seen) EXPECT_EQ(n, std::string("failure " + std::to_string(round)).size() + static_cast<std::size_t>(round));
    }
}

constexpr const char* PLANTED_RACE_VARIABLE = "TALKWEFT_PLANTED_CATCH_RACE";

int g_planted = 0;
std::atomic<bool> g_written{false};

__attribute__((noinline)) void writeInCatchBlock() {
    try {
        throw Failure(1);
    } catch (const Failure&) {
        g_planted = 1;
    }
    // Relaxed: seen by the other thread without ordering anything for ThreadSanitizer.
    g_written.store(true, std::memory_order_relaxed);
}

__attribute__((noinline)) int readAfterAnotherCatch() {
    while (!g_written.load(std::memory_order_relaxed)) std::this_thread::yield();
    try {
        throw Failure(2);
    } catch (const Failure&) {
    }
    return g_planted;
}

// A write in one thread's catch block and a read in another thread after a catch block of its own,
// with nothing between them but the two exceptions: a race ThreadSanitizer must report. Had the
// build put every catch block in one order, it would not. The race runs in a child process,
// whose report is read here.
TEST(ExceptionHandOff, ARaceBetweenCatchBlocksOfDifferentExceptionsIsReported) {
    if (!underThreadSanitizer) GTEST_SKIP() << "a check of the ThreadSanitizer build";
    if (std::getenv(PLANTED_RACE_VARIABLE) != nullptr) {
        std::thread writer(writeInCatchBlock);
        std::thread reader([] { std::printf("read %d\n", readAfterAnotherCatch()); });
        writer.join();
        reader.join();
        return;
    }
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = std::string("/usr/bin/env ") + PLANTED_RACE_VARIABLE + "=1 '" + self +
                                "' --gtest_filter=ExceptionHandOff.ARaceBetweenCatchBlocksOfDifferentExceptionsIsReported 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string out;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), child)) out.append(buffer.data(), n);
    const int status = pclose(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the child ended well despite the race:\n" << out;
    EXPECT_NE(out.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << "no race reported:\n" << out;
    EXPECT_NE(out.find("writeInCatchBlock"), std::string::npos) << out;
    EXPECT_NE(out.find("readAfterAnotherCatch"), std::string::npos) << out;
}

}  // namespace
