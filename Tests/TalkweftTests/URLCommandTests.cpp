#include "Platform/URLCommand.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/Headless/HeadlessLoop.hpp"
#include "RetryInterrupted.hpp"

using namespace talkweft::platform;
using sharedfixtures::retryInterrupted;
namespace fs = std::filesystem;

namespace {

struct URLCommandTest : ::testing::Test {
    URLCommandTest() {
        dir = fs::temp_directory_path() / ("talkweft-url-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        path = (dir / "talkweft.sock").string();
    }
    ~URLCommandTest() override { fs::remove_all(dir); }
    headless::HeadlessLoop loop;
    fs::path dir;
    std::string path;
    std::vector<std::string> urls, refusals;

    void start(UnixSocketURLCommandSource& source) {
        source.start([&](const std::string& u) { urls.push_back(u); }, [&](const std::string& r) { refusals.push_back(r); });
    }
    long count(const std::string& reason) const { return std::count(refusals.begin(), refusals.end(), reason); }
};

// A client socket connected to `path` (blocking; connecting gives up after 5 s).
int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (retryInterrupted([&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr); }) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the listener answers on `fd`, read until it closes or `until` has passed.
std::string answerOn(int fd, std::chrono::steady_clock::time_point until) {
    std::string answer;
    char buf[256];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0) return answer + "<no answer>";
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;  // a signal: wait on for what is left
        if (ready <= 0) return answer + "<no answer>";
        const ssize_t n = retryInterrupted([&] { return ::recv(fd, buf, sizeof buf, 0); });
        if (n <= 0) return answer;
        answer.append(buf, static_cast<std::size_t>(n));
    }
}

// sendURLCommand's answer, or the text of its error.
std::string send(const std::string& path, const std::string& url) {
    try {
        return sendURLCommand(path, url);
    } catch (const URLCommandError& e) {
        return std::string("error: ") + e.what();
    }
}

std::string answerOn(int fd) { return answerOn(fd, std::chrono::steady_clock::now() + std::chrono::seconds(20)); }

// Whether thread `tid` of this process waits in a recv now (the kernel shows the system call a
// blocked thread is in; glibc's recv is the recvfrom call).
bool waitsInRecv(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == SYS_recvfrom;
}

// Checks `done` until it holds or 20 s have passed.
template <class F>
bool becomesTrue(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // between looks
    }
    return true;
}

std::atomic<int> interruptions{0};

}  // namespace

TEST_F(URLCommandTest, DeliversURLsOnTheMainLoopAndRefusesHugeOnes) {
    // A stale socket file of a dead instance is replaced.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    UnixSocketURLCommandSource source(loop, path);
    source.start([&](const std::string& u) { urls.push_back(u); }, [&](const std::string& r) { refusals.push_back(r); });
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(sendURLCommand(path, "talkweft://run?text=a"), "ok");
    EXPECT_EQ(sendURLCommand(path, std::string(MAX_URL_COMMAND_BYTES + 10, 'x')), "refused: too long");
    EXPECT_TRUE(isURLCommandListenerRunning(path));  // an empty connection is not a command
    EXPECT_TRUE(loop.runUntil([&] { return urls.size() + refusals.size() == 2; }));
    loop.runPending();
    EXPECT_EQ(urls, std::vector<std::string>{"talkweft://run?text=a"});
    EXPECT_EQ(refusals, std::vector<std::string>{"too long"});

    UnixSocketURLCommandSource second(loop, path);
    EXPECT_THROW(second.start([](const std::string&) {}, [](const std::string&) {}), URLCommandError);

    source.stop();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_THROW(sendURLCommand(path, "talkweft://probe"), URLCommandError);
}

// Once told to refuse (the program is quitting, on another thread), the listener answers every
// command with the reason and delivers none; the one taken before still runs.
TEST_F(URLCommandTest, CommandsAfterARefusalFromAnyThreadAreAnsweredWithItsReason) {
    UnixSocketURLCommandSource source(loop, path);
    start(source);
    EXPECT_EQ(send(path, "talkweft://run?text=before"), "ok");
    std::thread([&] { source.refuseFromNowOn("talkweft is quitting"); }).join();
    EXPECT_EQ(send(path, "talkweft://run?mode=agent&text=after"), "refused: talkweft is quitting");
    EXPECT_EQ(send(path, "talkweft://run?mode=dictate&text=after"), "refused: talkweft is quitting");
    EXPECT_TRUE(loop.runUntil([&] { return urls.size() + refusals.size() == 3; }));
    loop.runPending();
    EXPECT_EQ(urls, std::vector<std::string>{"talkweft://run?text=before"});
    EXPECT_EQ(count("talkweft is quitting"), 2);
}

TEST_F(URLCommandTest, IdleAndSlowClientsDelayNoOne) {
    UnixSocketURLCommandSource source(loop, path);
    start(source);
    // More idle connections than the listen backlog holds.
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(connectTo(path));
        ASSERT_GE(idle.back(), 0) << i;
    }
    // A client that sends its URL a byte at a time, 20 ms apart, until it is answered.
    int drip = connectTo(path);
    ASSERT_GE(drip, 0);
    std::string dripAnswer;
    std::thread dripper([&] {
        for (int i = 0; i < 500; ++i) {
            if (retryInterrupted([&] { return ::send(drip, "x", 1, MSG_NOSIGNAL); }) != 1) break;
            pollfd p{drip, POLLIN, 0};
            if (retryInterrupted([&] { return ::poll(&p, 1, 20); }) > 0) break;
        }
        dripAnswer = answerOn(drip);
    });

    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(path, "talkweft://run?text=" + std::to_string(i)), "ok");
    EXPECT_TRUE(loop.runUntil([&] { return urls.size() == 3; }));

    // The slow and the idle ones are each ended by their own deadline.
    dripper.join();
    EXPECT_EQ(dripAnswer, "refused: timed out\n");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int fd : idle) {
        EXPECT_EQ(answerOn(fd, until), "refused: timed out\n");
        ::close(fd);
    }
    ::close(drip);
    EXPECT_TRUE(loop.runUntil([&] { return count("timed out") == 21; }));
    EXPECT_EQ(urls, (std::vector<std::string>{"talkweft://run?text=0", "talkweft://run?text=1", "talkweft://run?text=2"}));
}

TEST_F(URLCommandTest, AnEndlessStreamIsReadNoFurtherThanTheLimit) {
    UnixSocketURLCommandSource source(loop, path);
    start(source);
    int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    // Writes until the listener stops taking bytes, or 64 MiB.
    std::size_t written = 0;
    const std::string chunk(64 * 1024, 'x');
    while (written < (64u << 20)) {
        const ssize_t n = retryInterrupted([&] { return ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL); });
        if (n <= 0) break;  // the send time-out: the listener takes no more
        written += static_cast<std::size_t>(n);
    }
    // The limit, plus what the socket buffers held when the listener stopped reading.
    EXPECT_GT(written, MAX_URL_COMMAND_BYTES);
    EXPECT_LT(written, MAX_URL_COMMAND_BYTES + (1u << 20));
    EXPECT_EQ(answerOn(fd), "refused: too long\n");
    ::close(fd);
    EXPECT_TRUE(loop.runUntil([&] { return !refusals.empty(); }));
    EXPECT_EQ(refusals, std::vector<std::string>{"too long"});
    EXPECT_TRUE(urls.empty());
}

TEST_F(URLCommandTest, ACommandWhoseClientLeftWithoutTheAnswerNeverRuns) {
    UnixSocketURLCommandSource source(loop, path);
    start(source);
    // The client gives up before reading the answer (as one that timed out does)...
    int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    const std::string url = "talkweft://run?text=once";
    ASSERT_EQ(::send(fd, url.data(), url.size(), MSG_NOSIGNAL), static_cast<ssize_t>(url.size()));
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    EXPECT_TRUE(loop.runUntil([&] { return count("answer not taken") == 1; }));
    // ...and tries again: the command runs once, for the try that got its "ok".
    EXPECT_EQ(send(path, url), "ok");
    EXPECT_TRUE(loop.runUntil([&] { return !urls.empty(); }));
    loop.runPending();
    EXPECT_EQ(urls, std::vector<std::string>{url});

    // A client that has the "ok" waiting but leaves unread is dropped too, whichever comes first.
    fd = connectTo(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, url.data(), url.size(), MSG_NOSIGNAL), static_cast<ssize_t>(url.size()));
    ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(retryInterrupted([&] { return ::poll(&p, 1, 20'000); }), 1);  // the answer is there, unread
    ::close(fd);
    EXPECT_TRUE(loop.runUntil([&] { return count("answer not taken") == 2; }));
    loop.runPending();
    EXPECT_EQ(urls.size(), 1u);
}

TEST_F(URLCommandTest, ClientsBeyondTheConnectionLimitAreRefusedAtOnce) {
    // A deadline long enough that no idle connection ends on its own during the test.
    UnixSocketURLCommandSource source(loop, path, std::chrono::seconds(60));
    start(source);
    std::vector<int> idle;
    for (std::size_t i = 0; i < MAX_URL_COMMAND_CONNECTIONS; ++i) {
        idle.push_back(connectTo(path));
        ASSERT_GE(idle.back(), 0) << i;
    }
    EXPECT_EQ(send(path, "talkweft://run?text=x"), "refused: busy");
    EXPECT_TRUE(loop.runUntil([&] { return count("busy") == 1; }));
    // Connections that end without a word are no commands and no refusals; room is made again.
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(send(path, "talkweft://run?text=y"), "ok");
    EXPECT_TRUE(loop.runUntil([&] { return !urls.empty(); }));
    loop.runPending();
    EXPECT_EQ(urls, std::vector<std::string>{"talkweft://run?text=y"});
    EXPECT_EQ(refusals, std::vector<std::string>{"busy"});
}

TEST_F(URLCommandTest, AClientStillOpenAtTheDeadlineCountsOnlyWhenItReadTheAnswer) {
    UnixSocketURLCommandSource source(loop, path, std::chrono::seconds(2));
    start(source);
    auto ask = [&](const std::string& url) {
        int fd = connectTo(path);
        EXPECT_EQ(::send(fd, url.data(), url.size(), MSG_NOSIGNAL), static_cast<ssize_t>(url.size()));
        ::shutdown(fd, SHUT_WR);
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(retryInterrupted([&] { return ::poll(&p, 1, 20'000); }), 1);  // the answer has arrived
        return fd;
    };
    int reader = ask("talkweft://run?text=read");
    char buf[8] = {};
    EXPECT_EQ(retryInterrupted([&] { return ::recv(reader, buf, sizeof buf, 0); }), 3);
    EXPECT_STREQ(buf, "ok\n");
    int ignorer = ask("talkweft://run?text=unread");
    // Neither closes: the deadline ends both.
    EXPECT_TRUE(loop.runUntil([&] { return urls.size() + refusals.size() == 2; }));
    loop.runPending();
    EXPECT_EQ(urls, std::vector<std::string>{"talkweft://run?text=read"});
    EXPECT_EQ(refusals, std::vector<std::string>{"answer not taken"});
    ::close(reader);
    ::close(ignorer);
}

// A signal whose handler lacks SA_RESTART (libFuzzer's timeout alarm is one) ends a recv that waits
// for an answer with EINTR. Taken for the end, the answer is lost; the harnesses' retry reads it whole.
TEST(InterruptedRecv, ASignalIsNoEndOfTheAnswer) {
    struct sigaction action {};
    action.sa_handler = [](int) { interruptions.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    struct Restore {
        const struct sigaction& previous;
        ~Restore() { ::sigaction(SIGUSR1, &previous, nullptr); }
    } restore{previous};
    for (const bool retried : {false, true}) {
        SCOPED_TRACE(retried ? "retried recv" : "plain recv");
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        std::atomic<pid_t> tid = 0;
        ssize_t received = 0;
        int error = 0;
        char buf[8] = {};
        std::thread reader([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            const auto once = [&] { return ::recv(ends[0], buf, sizeof buf - 1, 0); };
            received = retried ? retryInterrupted(once) : once();
            error = errno;
        });
        // Once the reader waits in recv it is interrupted, and only then does the answer come.
        const bool waiting = becomesTrue([&] { return tid != 0 && waitsInRecv(tid); });
        const int before = interruptions.load();
        if (waiting) ::pthread_kill(reader.native_handle(), SIGUSR1);
        const bool interrupted = waiting && becomesTrue([&] { return interruptions.load() > before; });
        EXPECT_EQ(::send(ends[1], "ok\n", 3, MSG_NOSIGNAL), 3);
        reader.join();
        ::close(ends[0]);
        ::close(ends[1]);
        ASSERT_TRUE(waiting) << "the reader never waited in recv";
        ASSERT_TRUE(interrupted) << "the signal was not handled";
        if (retried) {
            EXPECT_EQ(received, 3);
            EXPECT_STREQ(buf, "ok\n");
        } else {
            EXPECT_EQ(received, -1);
            EXPECT_EQ(error, EINTR);
        }
    }
}
