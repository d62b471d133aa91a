// The AT-SPI thread stays until the process ends, and the state it works on stays with it: at the
// end of the process the other statics go first, and a focus event or a job still running on the
// thread must not meet freed state. It alone reads and dispatches the connections libatspi opens,
// also while another thread runs the default main context (as Qt's event loop does).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "DesktopSession.hpp"
#include "FieldApps.hpp"
#include "Platform/Linux/AtspiFocus.hpp"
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

// The threads that took replies on a connection, with how many each. Each pending call holds it
// (`watch`), so a reply that comes after the test still finds it, and a test run again counts
// afresh.
struct ReplyThreads {
    std::mutex mutex;
    std::map<std::thread::id, int> count;

    static void watch(DBusPendingCall* pending, const std::shared_ptr<ReplyThreads>& threads) {
        dbus_pending_call_set_notify(pending, &record, new std::shared_ptr<ReplyThreads>(threads),
                                     [](void* data) { delete static_cast<std::shared_ptr<ReplyThreads>*>(data); });
    }
    static void record(DBusPendingCall*, void* data) {
        auto& self = **static_cast<std::shared_ptr<ReplyThreads>*>(data);
        std::lock_guard lock(self.mutex);
        ++self.count[std::this_thread::get_id()];
    }
    int total() {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& [thread, c] : count) n += c;
        return n;
    }
};

// Drops the message through GLib: libdbus unlocks its message cache in a tail call, which
// ThreadSanitizer counts to the caller, and it does not see the lock taken inside libdbus
// (scripts/sanitizer/tsan.supp). Called from GLib, the unlock is libdbus's own again.
void unrefMessage(DBusMessage* message) {
    g_list_free_full(g_list_prepend(nullptr, message), reinterpret_cast<GDestroyNotify>(dbus_message_unref));
}

// libatspi opens a connection of its own to each app that offers one, and calls it without waiting
// (as it asks a new app for its objects): whoever dispatches that connection runs what libatspi
// does with the reply.
TEST_F(AtspiThreadTest, OnlyTheAtspiThreadDispatchesAnAppsOwnConnection) {
    TALKWEFT_NEED_DESKTOP();
    auto state = atspi::startAtspiThread(1500ms);
    ASSERT_TRUE(state->connected);
    // This thread runs the default main context throughout, as the main thread's event loop does.
    const auto serveDefaultContext = [] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    };

    // A GTK app offers its connection once libatspi meets it: here as the desktop's child with the
    // app's pid, which does not depend on when its focus event comes.
    FieldApp app(*session(), "gtk_fields.py", {"--title", "Peer"}, "gtk-peer");
    ASSERT_TRUE(app.waitReady());
    // A job that comes too late for run() still runs: what it finds goes to storage of its own,
    // read only when run() said it finished.
    DBusConnection* peer = nullptr;
    const bool found = DesktopSession::waitFor([&, pid = app.pid()] {
        serveDefaultContext();
        auto out = std::make_shared<DBusConnection*>(nullptr);
        const bool finished = state->run([out, pid, s = state.get()] {
            auto application = atspi::appForPid(s, pid);
            auto* object = reinterpret_cast<AtspiObject*>(application.get());
            if (object != nullptr && object->app != nullptr && object->app->bus != nullptr && object->app->bus != atspi_get_a11y_bus())
                *out = dbus_connection_ref(object->app->bus);
        });
        if (finished) peer = *out;
        return peer != nullptr;
    });
    ASSERT_TRUE(found) << "the app came on no connection of its own";

    // Calls sent from the AT-SPI thread, their replies awaited while this thread serves the
    // default context.
    const auto threads = std::make_shared<ReplyThreads>();
    constexpr int CALLS = 5;
    for (int i = 1; i <= CALLS; ++i) {
        state->run([peer, threads] {
            DBusMessage* ping = dbus_message_new_method_call(nullptr, "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Peer", "Ping");
            DBusPendingCall* pending = nullptr;
            if (dbus_connection_send_with_reply(peer, ping, &pending, 5000) && pending != nullptr) {
                ReplyThreads::watch(pending, threads);
                dbus_pending_call_unref(pending);
            }
            unrefMessage(ping);
        });
        ASSERT_TRUE(DesktopSession::waitFor([&] {
            serveDefaultContext();
            return threads->total() >= i;
        })) << "reply " << i << " of " << CALLS << " did not come";
    }
    state->post([peer] { dbus_connection_unref(peer); });
    std::lock_guard lock(threads->mutex);
    std::ostringstream seen;
    for (const auto& [thread, count] : threads->count)
        seen << (thread == state->threadId                 ? "the AT-SPI thread"
                 : thread == std::this_thread::get_id() ? "the thread serving the default context"
                                                          : "another thread")
             << " took " << count << "; ";
    EXPECT_EQ(threads->count[state->threadId], CALLS) << seen.str();
}

}  // namespace
}  // namespace desktoptest
