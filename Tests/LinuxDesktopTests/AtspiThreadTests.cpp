// The AT-SPI thread stays until the process ends, and the state it works on stays with it: at the
// end of the process the other statics go first, and a focus event or a job still running on the
// thread must not meet freed state.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "DesktopSession.hpp"
#include "Platform/Linux/AtspiThread.hpp"

namespace desktoptest {
namespace {

using namespace std::chrono_literals;
using talkweft::platform::linuxdesktop::AtspiAccessibility;
namespace atspi = talkweft::platform::linuxdesktop::atspi;

constexpr const char* CHILD_VARIABLE = "TALKWEFT_ATSPI_EXIT_CHILD";

// The child runs on the parent's session: it starts none of its own.
class AtspiThreadTest : public DesktopSuite {
public:
    static void SetUpTestSuite() {
        if (std::getenv(CHILD_VARIABLE) == nullptr) DesktopSuite::SetUpTestSuite();
    }
};

std::weak_ptr<AtspiAccessibility::State> g_state;

// Runs after the statics made later than its registration are gone: the state the thread works on
// must still be there, and the thread must still take a job that writes it (as a focus event does).
void atExit() {
    auto state = g_state.lock();
    if (!state) {
        std::printf("AT-SPI state freed while its thread still runs\n");
        std::fflush(stdout);
        std::_Exit(3);
    }
    const bool ran = state->run([s = state.get()] { s->focused = atspi::GRef<AtspiAccessible>(); });
    if (!ran) {
        std::printf("the AT-SPI thread took no job at the end of the process\n");
        std::fflush(stdout);
        std::_Exit(4);
    }
}

TEST_F(AtspiThreadTest, StateOutlivesTheStaticsAtTheEndOfTheProcess) {
    if (std::getenv(CHILD_VARIABLE) != nullptr) {
        // Registered before the thread's first start, so it runs after the kept state's release.
        std::atexit(atExit);
        auto state = atspi::startAtspiThread(1500ms);
        ASSERT_TRUE(state->connected);
        g_state = state;
        return;
    }
    TALKWEFT_NEED_DESKTOP();
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto child = session()->run({"/usr/bin/env", std::string(CHILD_VARIABLE) + "=1", self,
                                       "--gtest_filter=AtspiThreadTest.StateOutlivesTheStaticsAtTheEndOfTheProcess"},
                                      {}, 120s);
    EXPECT_EQ(child.status, 0) << child.out;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

}  // namespace
}  // namespace desktoptest
