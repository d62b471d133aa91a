// The X server ending under our own connections (XConnection.hpp): two threads inside Xlib calls
// on one display when it ends both come back from them, and later calls come back at once. Run in
// a process of its own (XIOErrorProbe), so a thread that hangs fails the test instead of hanging it.
// GoogleTest first: Xlib's macros (None, Bool ...) would break its headers when this file opens a
// unity batch.
#include <gtest/gtest.h>

#include <string>

#include "DesktopSession.hpp"
#include "ProcessStatus.hpp"

namespace desktoptest::xconnectionloss {
namespace {

using namespace std::chrono_literals;

TEST(XConnectionLoss, TwoThreadsInsideCallsComeBackWhenTheXServerEnds) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    SessionOptions options;
    options.accessibility = false;
    options.windowManager = false;
    options.pulse = false;
    options.environment = false;
    DesktopSession session(options);
    const auto result = session.run({X_IO_ERROR_PROBE, std::to_string(session.xServer())}, {}, 60s);
    const std::string errors = readWholeFile(session.runFolder() / "logs/commands.log");
    EXPECT_EQ(result.status, 0) << (result.timedOut ? "timed out\n" : "") << result.out << errors;
    EXPECT_NE(result.out.find("both threads inside XSync\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("done\n"), std::string::npos) << result.out;
    // ThreadSanitizer reports an unlock of the display's lock that was not locked.
    for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_EQ(errors.find(report), std::string::npos) << errors;
}

}  // namespace
}  // namespace desktoptest::xconnectionloss
