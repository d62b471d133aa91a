#include "Talkweft/Clipboard.hpp"

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "Platform/Platform.hpp"
#include "Talkweft/Log.hpp"

namespace talkweft::Clipboard {

namespace pf = talkweft::platform;

namespace {

constexpr double SETTLE_SECONDS = 0.12;
constexpr double RESTORE_SECONDS = 0.6;
// After the restore delay, the longest wait for the target to read the pasted text, and how often
// the pasteboard is asked meanwhile.
constexpr double FETCH_WAIT_SECONDS = 3.0;
constexpr double FETCH_CHECK_SECONDS = 0.05;
// The longest wait, before the keystroke, for the front app to learn of our change of owner, and
// how often the pasteboard is asked meanwhile. An app busy for a moment learns of it late (GNOME
// Terminal pastes nothing while its request for our targets is open); the pasteboard gives up
// sooner on an app it does not know to answer (one that never does costs no more).
constexpr double READY_WAIT_SECONDS = 3.0;
constexpr double READY_CHECK_SECONDS = 0.005;
// The saves one paste makes while other apps keep putting something on the pasteboard under them.
constexpr int MAX_SAVES = 3;

// Pending-restore state: idle (nothing saved, no timer) -> pasting (saved) -> restore pending
// (timer) -> idle.
struct State {
    std::uint64_t generation = 0;
    std::optional<std::vector<pf::PasteboardItem>> saved;
    bool savedWhole = true;  // false: `saved` holds only part of the user's items, never put back
    std::optional<pf::TimerId> restoreTask;
    pf::TimePoint fetchDeadline{};
    std::function<void(PasteProblem)> onProblem;  // of the last paste
    std::optional<std::string> pasted;             // the text of the last paste, while its restore is pending
    std::uint64_t copies = 0;                      // copy() calls so far: a save they overtake is stale
    int sequences = 0;                             // Sequences held
    std::vector<std::function<void()>> waiting;    // whenIdle jobs, run once no Sequence is held
    bool quitting = false;                         // quit() came: no keystroke any more
};

State& state() {
    static State s;
    // A new platform: the old one's pending restore belongs to a loop that is gone.
    if (s.generation != pf::currentGeneration()) {
        s = State{};
        s.generation = pf::currentGeneration();
    }
    return s;
}

// Hands the last paste's problem to its caller, once.
void report(State& s, PasteProblem problem) {
    auto onProblem = std::move(s.onProblem);
    s.onProblem = nullptr;
    if (onProblem) onProblem(problem);
}

// A paste or copy that takes the place of a pending restore tells the earlier paste's caller what
// became of it when that is known already: another app took the pasteboard before our text was
// read. Otherwise the outcome is never known, and nothing is said.
void reportReplaced(State& s, pf::Pasteboard& pb) {
    if (s.restoreTask && s.onProblem && !pb.ownsContents() && !pb.contentsFetched()) report(s, PasteProblem::textNotRead);
    s.onProblem = nullptr;
}

// True when another app has put its own contents on the pasteboard since the last paste; a copy of
// the pasted text (a clipboard manager's) is still ours.
bool takenByAnotherApp(const State& s, pf::Pasteboard& pb) { return !pb.ownsContents() && !(s.pasted && pb.servesText(*s.pasted)); }

void cancelRestore(State& s) {
    if (s.restoreTask) pf::current().loop->cancelTimer(*s.restoreTask);
    s.restoreTask.reset();
}

// True once the keystroke may no longer come: the caller's stop, or the program's quit.
bool stopped(const State& s, const std::stop_token& stop) {
    return s.quitting || stop.stop_requested() || pf::current().loop->quitRequested();
}

// Puts the saved items back; a part of them is not, so it never passes for the user's pasteboard.
void restore() {
    State& s = state();
    s.restoreTask.reset();
    if (!s.saved) return;
    std::vector<pf::PasteboardItem> items = std::move(*s.saved);
    s.saved.reset();
    if (!s.savedWhole) return;
    pf::current().pasteboard->replaceItems(std::move(items));
}

// The user's items come back only once the target has read the pasted text (so it never pastes
// them instead); a target that never reads it is given up on after a bounded wait, and the user's
// items replace our text all the same. When another app has put something on the pasteboard
// meanwhile, that stays.
void restoreWhenFetched() {
    State& s = state();
    s.restoreTask.reset();
    if (!s.saved) return;
    pf::Platform& platform = pf::current();
    pf::Pasteboard& pb = *platform.pasteboard;
    // The desktop has ended (the X server with it): its clipboard went with it, and nothing can
    // be put back.
    const auto endedWithTheDesktop = [&] {
        if (!pb.gone()) return false;
        s.saved.reset();
        Log::write("clipboard: the X server ended; the clipboard is not put back");
        return true;
    };
    if (endedWithTheDesktop()) return;
    // A clipboard manager takes the pasteboard over with a copy of what it read: that is still our
    // text, and the user's items replace it as they would ours. Only other contents are left alone.
    if (takenByAnotherApp(s, pb)) {
        // A lost connection reads as contents not ours: the server may have ended while it was asked.
        if (endedWithTheDesktop()) return;
        s.saved.reset();
        if (pb.contentsFetched()) {
            Log::write("clipboard: another app took the clipboard after the paste; it is not put back");
        } else {
            Log::write("clipboard: another app took the clipboard before the pasted text was read; it is not put back");
            report(s, PasteProblem::textNotRead);
        }
        return;
    }
    bool unread = false;
    if (!pb.contentsFetched()) {
        // A target whose window has closed never reads: its wait ends there.
        const bool gone = pb.targetGone();
        if (!gone && platform.loop->now() < s.fetchDeadline) {
            s.restoreTask = platform.loop->addTimer(pf::seconds(FETCH_CHECK_SECONDS), [] { restoreWhenFetched(); });
            return;
        }
        // Still our own contents: the target did not read the text, so it was not pasted. A
        // clipboard manager's copy may have served the target itself, and then nothing is known.
        unread = pb.ownsContents();
        if (endedWithTheDesktop()) return;
        Log::write(gone ? "clipboard: the target's window closed before it read the pasted text; the clipboard is put back"
                        : "clipboard: the pasted text was not read by the target; the clipboard is put back");
    }
    if (!s.savedWhole) {
        Log::write("clipboard: the clipboard could not be saved whole; the pasted text stays on it");
        restore();
        report(s, PasteProblem::clipboardNotKept);
        return;
    }
    restore();
    if (unread) report(s, PasteProblem::targetDidNotRead);
}

// The user's items; nothing once `stop` or the program's quit came first. A save that waits on
// other apps runs on a thread of its own while the main loop keeps running (Esc and URL commands
// are answered meanwhile); the stop abandons the read in flight at once.
std::optional<pf::PasteboardSave> saveItems(pf::Platform& platform, const std::stop_token& stop) {
    pf::Pasteboard& pb = *platform.pasteboard;
    if (!pb.savesInBackground()) return pb.save(stop);
    pf::MainLoop& loop = *platform.loop;
    std::stop_source abandon;
    std::stop_callback onStop(stop, [&] { abandon.request_stop(); });
    pf::PasteboardSave saved;
    std::atomic<bool> done{false};
    std::thread saver([&] {
        saved = pb.save(abandon.get_token());
        done = true;
        loop.post([] {});  // wakes the loop to see it
    });
    // A loop that gives up waiting (a test's time limit) is asked again; only a quit ends the wait.
    while (!loop.runUntil([&] { return done.load() || abandon.stop_requested(); }) && !loop.quitRequested()) {
    }
    if (!done.load()) abandon.request_stop();
    saver.join();
    if (abandon.stop_requested() || loop.quitRequested()) return std::nullopt;
    return saved;
}

}  // namespace

Sequence::Sequence() : generation_(pf::currentGeneration()) { ++state().sequences; }

Sequence::~Sequence() {
    // A platform replaced meanwhile took the state (and its loop) with it.
    if (!pf::hasCurrent() || pf::currentGeneration() != generation_) return;
    State& s = state();
    if (--s.sequences > 0 || s.waiting.empty()) return;
    auto jobs = std::move(s.waiting);
    s.waiting.clear();
    for (auto& job : jobs) pf::current().loop->post(std::move(job));
}

bool busy() { return state().sequences > 0; }

void whenIdle(std::function<void()> job) {
    State& s = state();
    if (s.sequences == 0) pf::current().loop->post(std::move(job));
    else s.waiting.push_back(std::move(job));
}

bool paste(const std::string& text, std::function<void(PasteProblem)> onProblem) {
    return paste(text, std::stop_token{}, std::function<bool()>{}, std::move(onProblem)) == PasteOutcome::posted;
}

PasteOutcome paste(const std::string& text, const std::function<bool()>& stillInFront,
                   std::function<void(PasteProblem)> onProblem, PasteKeystroke keystroke) {
    return paste(text, std::stop_token{}, stillInFront, std::move(onProblem), keystroke);
}

PasteOutcome paste(const std::string& text, std::stop_token stop, const std::function<bool()>& stillInFront,
                   std::function<void(PasteProblem)> onProblem, PasteKeystroke keystroke, const std::function<void()>& onPosted) {
    pf::Platform& platform = pf::current();
    pf::Pasteboard& pb = *platform.pasteboard;
    const Sequence sequence;
    State& s = state();
    if (stopped(s, stop)) return PasteOutcome::cancelled;
    reportReplaced(s, pb);
    // What another app put on the pasteboard while a restore was pending is the user's now: it is
    // saved afresh, and the older items are not put back over it.
    if (s.restoreTask && s.saved && takenByAnotherApp(s, pb)) {
        s.saved.reset();
        cancelRestore(s);
    }
    std::optional<pf::PasteboardSave> fresh;
    std::uint64_t savedAt = 0;  // the pasteboard's change count the fresh save read
    if (!s.saved) {
        // Another app's copy (or one from the panel) made while the save ran is what the user holds
        // now: it is saved instead, and the older items never go over it.
        for (int saves = 1;; ++saves) {
            const std::uint64_t copies = s.copies;
            const std::uint64_t before = pb.changeCount();
            fresh = saveItems(platform, stop);
            // Esc or quit during the save: the pasteboard has not been touched, and stays so.
            if (!fresh || stopped(s, stop)) return PasteOutcome::cancelled;
            savedAt = pb.changeCount();
            if (savedAt == before && copies == s.copies) break;
            if (saves == MAX_SAVES) {
                Log::write("clipboard: the clipboard kept changing while it was saved; it is left as it is and nothing is pasted");
                return PasteOutcome::textTaken;
            }
        }
    }
    // The pasteboard is untouched so far: a target that has left gets nothing, and keeps the
    // user's contents as they are (a restore still pending from an earlier paste stays pending).
    if (stillInFront && !stillInFront()) return PasteOutcome::targetLeft;
    if (fresh) {
        for (const auto& note : fresh->notes) Log::write(note);
        s.saved = std::move(fresh->items);
        s.savedWhole = fresh->whole;
    }
    cancelRestore(s);

    pf::PasteboardItem item;
    item.entries = {{std::string(pf::PASTEBOARD_PLAIN_TEXT), text},
                    {std::string(pf::PASTEBOARD_TRANSIENT), std::string()},
                    {std::string(pf::PASTEBOARD_AUTO_GENERATED), std::string()}};
    // Another app that took the pasteboard since the save keeps what it put there, and nothing is
    // posted: the keystroke would paste its contents.
    const auto taken = [&] {
        s.saved.reset();
        // A lost connection reads as contents not ours: the X server ended, and the program with it.
        if (pb.gone()) {
            Log::write("clipboard: the X server ended; nothing is pasted");
            return PasteOutcome::cancelled;
        }
        Log::write("clipboard: another app took the clipboard before the keystroke; nothing is pasted");
        return PasteOutcome::textTaken;
    };
    // One change of owner with the text: an app that reads the clipboard at each change finds it
    // there. After a fresh save, only while no other app has put something there since it read.
    if (!pb.replaceItems({item}, fresh ? std::optional(savedAt) : std::nullopt)) {
        if (!pb.ownsContents() || (fresh && pb.changeCount() != savedAt)) return taken();
        // Posting now would paste whatever is left on the pasteboard: give the user's items back.
        restore();
        return PasteOutcome::notPosted;
    }
    // An app that learns of each change of owner may paste nothing while it asks what we hold:
    // the keystroke waits until the front app has been answered (at once when nothing is asked).
    const pf::TimePoint readyBy = platform.loop->now() + pf::seconds(READY_WAIT_SECONDS);
    while (!pb.readyForPaste() && platform.loop->now() < readyBy && !stopped(s, stop))
        platform.loop->sleepFor(pf::seconds(READY_CHECK_SECONDS));
    if (stillInFront && !stillInFront()) {
        restore();
        return PasteOutcome::targetLeft;
    }
    // The same once our text is written; a copy of it (a clipboard manager's) is ours.
    if (!pb.servesText(text)) return taken();
    // The program is quitting (the signal may come from any thread): nothing more reaches the field.
    if (stopped(s, stop)) {
        restore();
        return PasteOutcome::cancelled;
    }

    const std::uint64_t flags = pf::FLAG_COMMAND | (keystroke == PasteKeystroke::terminal ? pf::FLAG_SHIFT : 0);
    pb.keystrokeComing();
    const bool posted = platform.keys != nullptr && platform.keys->post({{pf::KEY_V, true, flags}, {pf::KEY_V, false, flags}});
    if (posted && onPosted) onPosted();
    if (posted) pb.keystrokePosted();

    platform.loop->sleepFor(pf::seconds(SETTLE_SECONDS));

    State& after = state();  // the loop ran meanwhile; read the state afresh
    cancelRestore(after);
    after.onProblem = std::move(onProblem);
    after.pasted = text;
    after.fetchDeadline = platform.loop->now() + pf::seconds(RESTORE_SECONDS + FETCH_WAIT_SECONDS);
    after.restoreTask = platform.loop->addTimer(pf::seconds(RESTORE_SECONDS), [] { restoreWhenFetched(); });
    return posted ? PasteOutcome::posted : PasteOutcome::notPosted;
}

void copy(const std::string& text) {
    State& s = state();
    pf::Pasteboard& pb = *pf::current().pasteboard;
    reportReplaced(s, pb);
    cancelRestore(s);
    ++s.copies;
    s.saved.reset();
    s.pasted.reset();
    pf::PasteboardItem item;
    item.entries = {{std::string(pf::PASTEBOARD_PLAIN_TEXT), text}};
    pb.replaceItems({item});
}

void waitForRestore(std::stop_token stop) {
    pf::MainLoop& loop = *pf::current().loop;
    // The restore ends by its own deadline; a second more lets a late timer of a loaded machine run.
    const pf::TimePoint giveUp = state().fetchDeadline + pf::seconds(1.0);
    while (state().restoreTask && loop.now() < giveUp && !stopped(state(), stop)) loop.sleepFor(pf::seconds(FETCH_CHECK_SECONDS));
}

void quit(std::stop_token stop, bool runLoop) {
    State& s = state();
    s.quitting = true;
    if (!s.restoreTask) return;
    // The pending restore, from now on: once the target has read our text, at once. A target that
    // has not read it yet (its app busy) would otherwise read the user's items and paste them.
    cancelRestore(s);
    if (!runLoop) s.fetchDeadline = pf::current().loop->now();  // nothing can be waited for
    restoreWhenFetched();
    if (!runLoop) return;
    pf::MainLoop& loop = *pf::current().loop;
    // Bounded by the restore's own deadline (a second more for a late timer); a further quit
    // (`stop`, or Quit once more) puts the user's items back at once.
    const pf::TimePoint giveUp = state().fetchDeadline + pf::seconds(1.0);
    while (state().restoreTask && loop.now() < giveUp && !stop.stop_requested() && !loop.quitRequested())
        loop.sleepFor(pf::seconds(FETCH_CHECK_SECONDS));
    if (!state().restoreTask) return;
    Log::write("clipboard: the program was told to end at once; the clipboard is put back without waiting for the target to read the pasted text");
    cancelRestore(state());
    state().fetchDeadline = loop.now();
    restoreWhenFetched();
}

}  // namespace talkweft::Clipboard
