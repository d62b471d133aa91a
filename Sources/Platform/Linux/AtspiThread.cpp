#include "Platform/Linux/AtspiThread.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "Platform/HandOff.hpp"

namespace {

// The AT-SPI thread's main context, on that thread only.
thread_local GMainContext* t_atspiContext = nullptr;

}  // namespace

// libatspi attaches the connections it opens to the default main context: the accessibility bus at
// atspi_init (moved by atspi_set_main_context), and later the peer-to-peer connection to each app
// that offers one, which no call moves. The default context is the main thread's: Qt's event loop
// iterates it. The main thread would then read and dispatch an app's connection, and run what
// libatspi does with the replies to its calls without waiting (a new app's objects) and with the
// connection's end, while the AT-SPI thread sends, waits and closes on the same connection. This
// definition takes the place of libatspi's own (the dynamic linker prefers the program's) and
// attaches to the AT-SPI thread's context what libatspi asks to attach to the default one from
// that thread: the AT-SPI thread alone uses each connection of libatspi's. Calls from other threads
// (an in-process GTK's accessibility bridge) are passed on as they are.
extern "C" void atspi_dbus_connection_setup_with_g_main(DBusConnection* connection, GMainContext* context) {
    using Setup = void (*)(DBusConnection*, GMainContext*);
    static const auto libatspiSetup = reinterpret_cast<Setup>(dlsym(RTLD_NEXT, "atspi_dbus_connection_setup_with_g_main"));
    if (libatspiSetup == nullptr) return;  // not loaded: nothing of libatspi's asks for this
    if (t_atspiContext != nullptr && (context == nullptr || context == g_main_context_default())) context = t_atspiContext;
    libatspiSetup(connection, context);
}

namespace talkweft::platform::linuxdesktop {

namespace {

using atspi::Clock;

// How long an app that let a call time out is skipped.
constexpr auto HUNG_APP_PAUSE = std::chrono::seconds(3);

struct PendingJob {
    std::function<void()> fn;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

// Each job crosses to the AT-SPI thread through GLib's queue: the poster releases on the job's
// storage once it is made, the AT-SPI thread acquires there before it runs or frees it.
gboolean runPending(gpointer data) {
    handOffAcquire(data);
    auto& job = *static_cast<std::shared_ptr<PendingJob>*>(data);
    job->fn();
    {
        std::lock_guard lock(job->mutex);
        job->done = true;
    }
    job->cv.notify_all();
    return G_SOURCE_REMOVE;
}

void freePending(gpointer data) {
    handOffAcquire(data);
    delete static_cast<std::shared_ptr<PendingJob>*>(data);
}

gboolean runPosted(gpointer data) {
    handOffAcquire(data);
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) {
    handOffAcquire(data);
    delete static_cast<std::function<void()>*>(data);
}

// Follows the focus: the object that took it, or none when the focused one lost it.
void onFocusEvent(AtspiEvent* event, void* data) {
    auto* state = static_cast<atspi::StatePtr>(data);
    if (event->source != nullptr) {
        if (event->detail1 != 0) {
            state->focused = atspi::GRef<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
        } else if (state->focused.get() == event->source) {
            state->focused = atspi::GRef<AtspiAccessible>();
        }
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

}  // namespace

namespace atspi {

std::string busName(AtspiAccessible* acc) {
    auto* obj = reinterpret_cast<AtspiObject*>(acc);
    if (obj == nullptr || obj->app == nullptr || obj->app->bus_name == nullptr) return {};
    return obj->app->bus_name;
}

std::string objectPath(AtspiAccessible* acc) {
    auto* obj = reinterpret_cast<AtspiObject*>(acc);
    return obj != nullptr && obj->path != nullptr ? obj->path : "";
}

}  // namespace atspi

bool AtspiAccessibility::State::run(std::function<void()> job) {
    if (!connected) return false;
    if (std::this_thread::get_id() == threadId) {
        job();
        return true;
    }
    auto pending = std::make_shared<PendingJob>();
    pending->fn = std::move(job);
    auto* data = new std::shared_ptr<PendingJob>(pending);
    handOffRelease(data);
    g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, runPending, data, freePending);
    std::unique_lock lock(pending->mutex);
    return pending->cv.wait_for(lock, timeout.load() + std::chrono::milliseconds(300), [&] { return pending->done; });
}

void AtspiAccessibility::State::post(std::function<void()> job) {
    if (!connected) return;
    auto* data = new std::function<void()>(std::move(job));
    handOffRelease(data);
    g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, runPosted, data, freePosted);
}

bool AtspiAccessibility::State::hung(AtspiAccessible* acc) {
    // This process's own windows (drawn by a toolkit that answers AT-SPI on the main thread) cannot
    // answer while the main thread waits here: asking them would only stall until the timeout.
    const std::string bus = atspi::busName(acc);
    if (!bus.empty()) {
        auto own = ownProcess.find(bus);
        if (own == ownProcess.end()) {
            GError* error = nullptr;
            const guint pid = atspi_accessible_get_process_id(acc, &error);  // answered by the bus, not the app
            const bool mine = error == nullptr && pid == static_cast<guint>(getpid());
            if (error) g_error_free(error);
            own = ownProcess.emplace(bus, mine).first;
        }
        if (own->second) return true;
    }
    auto it = hungUntil.find(bus);
    if (it == hungUntil.end()) return false;
    if (Clock::now() < it->second) return true;
    hungUntil.erase(it);
    return false;
}

void AtspiAccessibility::State::noteFailure(AtspiAccessible* acc, Clock::time_point started) {
    // A failure that took (nearly) the whole timeout is a call the app never answered.
    if (Clock::now() - started >= timeout.load() * 9 / 10) hungUntil[atspi::busName(acc)] = Clock::now() + HUNG_APP_PAUSE;
}

namespace atspi {

// libatspi keeps its connection for the whole process (it does not connect again after
// atspi_exit), so its thread is started once and stays until the process ends. The thread holds
// its own reference to the state: at the end of the process, when the kept reference goes with
// the other statics, a focus event or a job still running on the thread finds the state alive.
std::shared_ptr<AtspiAccessibility::State> startAtspiThread(std::chrono::milliseconds callTimeout) {
    static std::mutex mutex;
    static std::shared_ptr<AtspiAccessibility::State> shared;
    std::lock_guard lock(mutex);
    if (shared) {
        const int ms = static_cast<int>(callTimeout.count());
        shared->timeout = callTimeout;
        shared->post([ms] { atspi_set_timeout(ms, ms); });
        return shared;
    }
    auto state = std::make_shared<AtspiAccessibility::State>(callTimeout);
    const int timeoutMs = static_cast<int>(callTimeout.count());
    state->context = g_main_context_new();
    state->loop = g_main_loop_new(state->context, FALSE);
    std::promise<bool> started;
    auto ready = started.get_future();
    state->thread = std::thread([state, timeoutMs, started = std::move(started)]() mutable {
        AtspiAccessibility::State* s = state.get();
        s->threadId = std::this_thread::get_id();
        t_atspiContext = s->context;
        g_main_context_push_thread_default(s->context);
        const int init = atspi_init();
        if (init != 0 && init != 1) {
            started.set_value(false);
            return;
        }
        atspi_set_main_context(s->context);
        atspi_set_timeout(timeoutMs, timeoutMs);
        s->listener = atspi_event_listener_new(onFocusEvent, s, nullptr);
        GError* err = nullptr;
        atspi_event_listener_register(s->listener, "object:state-changed:focused", &err);
        if (err != nullptr) g_error_free(err);
        started.set_value(true);
        g_main_loop_run(s->loop);
    });
    // Detached before the thread can hold the last reference (it never ends once connected).
    state->thread.detach();
    state->connected = ready.get();
    if (state->connected) shared = state;
    return state;
}

}  // namespace atspi

}  // namespace talkweft::platform::linuxdesktop
