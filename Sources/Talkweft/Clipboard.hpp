// Putting text into another app's field through the pasteboard: the text goes on the pasteboard,
// a Command-V is synthesized, and the user's own pasteboard contents come back afterwards.
//
// State (the saved items and the pending restore) lives here, on the main thread only; it belongs
// to the current platform and is dropped when another platform is installed.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Pasteboard.hpp"

namespace talkweft::Clipboard {

// What went wrong with a paste after its keystroke (paste's `onProblem`).
enum class PasteProblem {
    // Another app took the pasteboard before the target read our text: the text was not pasted.
    textNotRead,
    // The user's pasteboard could not be saved whole (more than a save may hold, or its owner did
    // not send it in time): it was not put back, and the pasted text stays on the pasteboard.
    clipboardNotKept,
    // The target never read the text (or its window closed before it did), and no other app took
    // the pasteboard meanwhile (a terminal whose paste key is another, a field that ignores the
    // keystroke): the text was not pasted, and the user's items are back.
    targetDidNotRead,
};

// Saves the user's pasteboard items (unless a restore from an earlier paste is still pending: the
// items saved first are kept), puts `text` on one item as plain text with the transient and
// auto-generated markers, posts Command-V, waits 0.12 s on the main loop (which keeps running),
// then schedules the restore of the saved items 0.6 s later and returns. The restore waits further
// until the target has read the pasted text (Pasteboard::contentsFetched: the app in front at the
// paste, not a clipboard manager that reads every change), at most 3 s, or until the target's
// window has closed; then it puts the saved items back all the same, so our text is not left
// behind (unless the save could not hold the user's items whole: then nothing is put back).
// The text goes on the pasteboard in one change of owner, and the keystroke waits until the front
// app has been answered what it asked on that change (Pasteboard::readyForPaste): at most 3 s for
// a window that has answered a ping of ours before, 0.5 s for one not yet known to answer, not at
// all for one that let such a wait run out before. A save that another app's copy overtook is
// made again (three saves at most; the copy is what the user holds now): when the pasteboard still
// changed under the last one, it is left as it is and nothing is pasted.
// Returns true when the keystroke was posted; false when it could not be made or the pasteboard
// refused the text (then nothing is posted).
//
// The restore puts the user's items back only while our text is still on the pasteboard: when
// another app has put something there meanwhile, that stays. `onProblem`, when given, hears at
// the restore (on the main loop, once at most) of what went wrong after the keystroke. A later
// paste or copy takes its place: it first tells this one's `onProblem` when another app has
// taken the pasteboard before our text was read; any other outcome is then never told. Main
// thread.
bool paste(const std::string& text, std::function<void(PasteProblem)> onProblem = {});

// What became of a paste into a target that is checked once more right before the keystroke.
enum class PasteOutcome {
    posted,     // the keystroke was posted
    notPosted,  // the keystroke could not be made, or the pasteboard refused the text
    targetLeft, // the target was no longer in front: nothing was posted, the user's items are back
    textTaken,  // another app put other contents on the pasteboard after our text, or kept changing
                // it while it was saved: they stay, and nothing was posted (as when the target
                // could not read the text)
    cancelled,  // the caller's stop came, or the program is quitting, before the keystroke: nothing
                // was posted, and the pasteboard is as the user had it
};

// The paste keystroke a target takes: Command-V (Ctrl+V on Linux), or in a terminal the same with
// Shift (Ctrl+Shift+V), since there Ctrl+V goes to the program inside.
enum class PasteKeystroke {
    standard,
    terminal,
};

// `paste` that asks `stillInFront` (when given) once the user's items are saved, before the
// pasteboard is touched, and again once the text is written, right before the keystroke: saving
// waits on other apps, and a window that came to the front meanwhile would otherwise get the
// keystroke. A save that waits on other apps runs while the main loop keeps running; `stop` (the
// caller's work was cancelled) or the program's quit abandons it at once, and the paste then
// returns `cancelled` with the pasteboard as it was. Right before the keystroke the pasteboard
// must still serve the text (ours, or a clipboard manager's copy of it). `keystroke` picks the
// paste keystroke posted. `onPosted`, when given, is called right after the keystroke was posted,
// before the settle (whose loop may never return: the toolkit ends the process from inside it when
// the X server goes). Main thread.
PasteOutcome paste(const std::string& text, std::stop_token stop, const std::function<bool()>& stillInFront,
                   std::function<void(PasteProblem)> onProblem = {}, PasteKeystroke keystroke = PasteKeystroke::standard,
                   const std::function<void()>& onPosted = {});
PasteOutcome paste(const std::string& text, const std::function<bool()>& stillInFront,
                   std::function<void(PasteProblem)> onProblem = {}, PasteKeystroke keystroke = PasteKeystroke::standard);

// One paste at a time. A paste waits (its save, its settle) in a nested main loop, where Esc, URL
// commands and timers run; a second paste started there would run inside the first one's waits
// and spoil its state. A Sequence is held from the start of a paste, or of a caller's run of
// pastes (a replace's edits and its wait for the last restore), to its end; while one is held,
// busy() is true and no other paste may start: whenIdle() runs such a start once none is held.
// Main thread.
class Sequence {
public:
    Sequence();
    ~Sequence();
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

private:
    std::uint64_t generation_;
};

// True while a Sequence is held (a paste is under way). Main thread.
bool busy();

// Runs `job` on the main loop (posted, not nested) once no Sequence is held: at once when none is,
// else right after the last one ends. The job may find another paste started meanwhile and wait
// again. Main thread.
void whenIdle(std::function<void()> job);

// Runs the main loop (nested, as paste's wait does) until the pending restore, if any, has run,
// so that what the last paste's `onProblem` is to hear has been told. At most the restore's own
// wait for the target to read the text, about 3.6 s after that paste; less once `stop` is
// requested or the program quits. Main thread.
void waitForRestore(std::stop_token stop = {});

// The program is quitting: no paste posts a keystroke from now on, and a pending restore is
// carried out (the user's items replace our text, unless another app's contents are there) as
// soon as the target has read our text or its window has closed: with `runLoop`, the main loop
// runs (nested) until then, within the restore's own bound (about 3.6 s after the paste); `stop`
// or a further quit of the loop ends that wait, and the user's items are put back at once. Without
// `runLoop` (the desktop is gone, the loop must not run) nothing is waited for. Main thread.
void quit(std::stop_token stop = {}, bool runLoop = true);

// Puts `text` on the pasteboard as plain text (no markers) and gives up any pending restore, so the
// text stays. Main thread.
void copy(const std::string& text);

}  // namespace talkweft::Clipboard
