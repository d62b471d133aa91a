#include "DaroriCore/External/Hub/URLSession.hpp"

#include <filesystem>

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
