#include "DaroriCore/External/Hub/URLSession.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "HubServer.hpp"

using namespace darori;
using hubtests::errorText;
using hubtests::HubServer;

namespace {

// The sockets this process holds open.
int openSockets() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        count += std::filesystem::is_socket(entry.path(), ec);
    }
    return count;
}

}  // namespace

// What a callback throws ends the transfer and reaches the caller once the transfer is cleaned
// up (its connection closed); it never unwinds through the HTTP library.
TEST(URLSession, AnExceptionFromACallbackReachesTheCaller) {
    HubServer server;
    server.addFile("owner/repo", "a.bin", std::string(1 << 20, 'a'));
    URLRequest request;
    request.url = server.endpoint() + "/owner/repo/resolve/main/a.bin";
    ASSERT_EQ(URLSession::data(request, false).first.size(), 1u << 20);
    const int sockets = openSockets();
    for (const bool inResponse : {true, false}) {
        const auto onResponse = [&](const HTTPResponse&) -> bool {
            if (inResponse) throw std::bad_alloc();
            return true;
        };
        const auto onData = [&](std::string_view) -> bool { throw std::length_error("too much"); };
        bool responded = false;
        EXPECT_EQ(errorText([&] { URLSession::stream(request, onResponse, onData, {}, &responded); }),
                  inResponse ? std::bad_alloc().what() : "too much");
        EXPECT_TRUE(responded);
        EXPECT_EQ(openSockets(), sockets) << "a connection was left open";
    }
}

// The timeout is the longest wait for the network: the time a callback takes (a flush to a slow
// disk) is no silence of the server, however much longer than the timeout it is. The server holds
// back the rest of the answer until the callback has stalled and then a little longer, so that
// nothing of it is waiting when the callback returns: it comes well within the timeout after that.
TEST(URLSession, TimeSpentInACallbackIsNoSilence) {
    constexpr double IDLE_SECONDS = 3;
    constexpr auto STALL = std::chrono::seconds(4);
    constexpr double LATER_SECONDS = 0.3;
    std::string bytes(300'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    for (const bool inResponse : {true, false}) {
        SCOPED_TRACE(inResponse ? "a stall on the response" : "a stall on the first bytes");
        HubServer server(nlohmann::json{{"hold", {inResponse ? 0 : 1000, LATER_SECONDS}}});
        server.addFile("owner/repo", "a.bin", bytes);
        URLRequest request;
        request.url = server.endpoint() + "/owner/repo/resolve/main/a.bin";
        request.timeout = IDLE_SECONDS;
        bool stalled = false;
        const auto stallOnce = [&] {
            if (stalled) return;
            stalled = true;
            std::this_thread::sleep_for(STALL);  // the slow disk, not a wait for the server
            server.release();
        };
        std::string received;
        const auto onResponse = [&](const HTTPResponse&) {
            if (inResponse) stallOnce();
            return true;
        };
        const auto onData = [&](std::string_view block) {
            received.append(block);
            if (!inResponse) stallOnce();
            return true;
        };
        EXPECT_EQ(errorText([&] { URLSession::stream(request, onResponse, onData, {}, nullptr); }), "no error");
        EXPECT_TRUE(stalled);
        EXPECT_TRUE(received == bytes) << received.size() << " of " << bytes.size() << " bytes received";
    }
}
