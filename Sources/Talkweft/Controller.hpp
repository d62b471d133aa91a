// The hold-to-talk controller: runs the user's cycles from the chord to the finished edit.
//
// It receives the hotkeys' chord events, captures the focused field's context, records the
// microphone under a watchdog, has the recording transcribed off the main thread, then types the
// transcript (dictation) or runs the agent on it and applies the answer, recording the result in
// the per-context history. The work of one released recording (or URL command) is the `work` task:
// while it exists the application is busy, and Esc cancels it.
//
// Everything runs on the main loop's thread; background steps post their results back.
// Uses the current platform (main loop, workspace, accessibility, keyboard, audio, sounds, panel).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/MainLoop.hpp"
#include "Talkweft/BackgroundJobs.hpp"
#include "Talkweft/Clipboard.hpp"
#include "Talkweft/ContextReader.hpp"
#include "Talkweft/HUD.hpp"
#include "Talkweft/Hotkeys.hpp"
#include "Talkweft/Recorder.hpp"
#include "Talkweft/SettingsStore.hpp"
#include "Talkweft/Transcriber.hpp"
#include "Talkweft/Writer.hpp"
#include "TalkweftCore/Agent.hpp"
#include "TalkweftCore/History.hpp"

namespace talkweft {

// Recordings whose RMS level is below this are treated as silence and not transcribed.
inline constexpr float SILENCE_RMS = 0.002f;

// What forgetting a context's history did.
struct ForgetResult {
    enum class Kind { cleared, nothing, failed };
    Kind kind = Kind::nothing;
    std::string subject;  // cleared, failed
    std::string error;    // failed: the error's description
};

class Controller {
public:
    // Builds the controller over the settings (which must outlive it). `transcriber` null: the
    // application's WhisperTranscriber for the settings' speech model. Subscribes to settings
    // changes and to the machine's sleep notice; starts nothing (see Hotkeys::start and
    // prepareTranscriber).
    explicit Controller(SettingsStore& settings, std::shared_ptr<Transcriber> transcriber = nullptr);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Status "Loading speech model…" ("Downloading speech model… N%", by bytes, while a model
    // downloads), then prepares the transcriber off the main thread and sets "Ready" or (logging
    // "whisper: prepare failed: <reason>") the one-line message of a SpeechModelUnavailable, else
    // "Speech model failed to load"; a transcriber replaced meanwhile sets no status when its
    // preparation ends. A preparation that a recording's transcription repeats after a failure
    // shows the same, in the status line and in the panel, from its start. Replacing the
    // transcriber (a model change) or stopPreparation() cancels its preparation (a download
    // included), which then ends as failed.
    void prepareTranscriber();

    // Cancels the running preparation, if any (at quit, so waitForIdle() need not wait for a
    // download to end). A later prepareTranscriber() starts a new one.
    void stopPreparation();

    // Esc: drops a recording, else cancels the work (note "Cancelled"), else hides a reply or error.
    void cancel();

    // A URL command: dictates or runs the agent on `text` in the front app, without recording.
    // Ignored while work runs, without a front app, or in a switched-off app. Its capture becomes
    // the stored one, also while a recording runs (whose release then uses it).
    void run(Mode mode, const std::string& text);

    // Removes the stored history of the captured context.
    ForgetResult forget(const Capture& cap);

    // Commits, in a background job, the history entries that writes cut short (an earlier run's,
    // another program's) left pending; what cannot be committed is logged ("history: ..."). Main
    // thread; the application calls it at its start.
    void commitLeftHistory();

    // True while work (a transcription, dictation or agent run) is in progress.
    bool isBusy() const { return work_ != nullptr; }
    // True while a recording runs.
    bool isRecording() const { return mode_.has_value(); }

    // Main thread, for tests: waits until no work runs and every background step (history writes
    // included) has ended.
    void waitForIdle();

    // The program's end, step by step: ProgramEnd (Talkweft/ProgramEnd.hpp) runs these in its
    // order, the clipboard's steps among them.
    //
    // Any thread, the end's first act (the thread that hears the quit takes it at once, whatever
    // holds the main loop): nothing new starts from now on (a recording, a dictation, an agent, a
    // model's preparation or download; a chord, a URL command's run and a model change do nothing),
    // and the work under way stops (an agent run ends with its whole process tree). It is not Esc:
    // text that a paste had already posted to the field keeps its history entry. Safe to call twice.
    void beginEnd();
    // True once beginEnd() (or stopAll) has run. Any thread.
    bool ending() const { return ending_.load(); }

    // Main thread: drops a recording and stops the work and the speech model's preparation, as the
    // end does (beginEnd included). With `mainLoop` the panel says "Cancelled" as for Esc; without
    // (the X server is gone, or the toolkit is ending the process) it is left as it is.
    void stopAll(bool mainLoop);

    // Main thread: runs the main loop until every history record waiting for its field read (0.25 s
    // after its paste) has had it, until `giveUp` on the loop's clock, or as soon as `cut()` is true.
    void awaitFieldReads(const std::function<bool()>& cut, platform::TimePoint giveUp);

    // Main thread: hands every history record still owed (a paste's keystroke was posted) or waiting
    // for its field read to the history store at once, without the read.
    void writeOwedRecords();

    // Main thread, without running the main loop: waits for the history writes under way (and the
    // other background jobs, stopped by now) until `deadline`, or until `cut` is requested. The
    // writes still under way then are cut (their git commands ended and waited for, one log line),
    // so no git of the history outlives the program, and their threads are joined (a second at
    // most), so none is left to an end by _exit.
    void finishHistoryWrites(std::stop_token cut, std::chrono::steady_clock::time_point deadline);

    // Any thread, for an end that cannot wait for the main thread (it is held): writes every
    // history record still owed or waiting for its field read, without the read, each on a thread
    // of its own, and waits `bound` at most for them and for the history writes handed to the store
    // before; then cuts the history writes still under way (their git ended) and waits for its own
    // threads a second more.
    void writeOwedRecordsAtOnce(std::chrono::steady_clock::duration bound);

    // The controller's steps of the end in their order, without the clipboard's (tests): stopAll,
    // then with `mainLoop` the field reads (`stop` or a quit of the loop ends their wait), the owed
    // records handed to the store, and the history writes, `bound` in all. Main thread.
    void end(std::stop_token stop, bool mainLoop, std::chrono::steady_clock::duration bound);

    SettingsStore& settings;
    HistoryStore store;
    HUD hud;
    std::unique_ptr<TextWriter> writer;
    Hotkeys hotkeys;
    std::function<void(const std::string&)> onStatus = [](const std::string&) {};

    const std::shared_ptr<Transcriber>& transcriber() const { return transcriber_; }

private:
    struct WorkTask {
        // Who stopped the work first: the user (Esc, or a newer work that replaced it) or the
        // program's end (any thread).
        enum class StoppedBy { none, user, end };
        std::stop_source stop;
        std::atomic<StoppedBy> stoppedBy{StoppedBy::none};
        // Pastes of this work under way (PasteHold): while one is, the work stays the current one
        // even once cancelled, so that nothing else starts inside the paste's waits.
        int pasting = 0;
        // Stops the work; the first to stop it is the one it was stopped by. Any thread.
        void stopBy(StoppedBy who) {
            StoppedBy none = StoppedBy::none;
            stoppedBy.compare_exchange_strong(none, who);
            stop.request_stop();
        }
        bool cancelled() const { return stop.stop_requested(); }
        // Stopped by the user, not by the program's end: text already posted to the field then
        // gets no history entry.
        bool cancelledByUser() const { return cancelled() && stoppedBy.load() != StoppedBy::end; }
    };
    using Work = std::shared_ptr<WorkTask>;
    // Held around a work's paste, or its run of pastes, from the save to the last keystroke.
    struct PasteHold {
        explicit PasteHold(Work w) : work(std::move(w)) { ++work->pasting; }
        ~PasteHold() { --work->pasting; }
        PasteHold(const PasteHold&) = delete;
        PasteHold& operator=(const PasteHold&) = delete;
        Work work;
        Clipboard::Sequence sequence;
    };
    struct Screenshot {
        bool done = false;
        std::optional<std::string> path;
        std::vector<std::function<void()>> waiters;
    };
    using Shot = std::shared_ptr<Screenshot>;
    // The history record a request owes from the moment its paste keystroke was posted (the text
    // may be in the field): it waits among the pending records, with no field read due yet, so
    // that every end of the program writes it, until record() takes it over. A request that ends
    // without recording (Esc after the keystroke) drops it with its holder.
    class OwedRecord {
    public:
        explicit OwedRecord(Controller& controller) : controller_(controller) {}
        ~OwedRecord();
        OwedRecord(const OwedRecord&) = delete;
        OwedRecord& operator=(const OwedRecord&) = delete;
        // Owes `entry` for the field of `cap` (when its app keeps history and the field is not a
        // password's), or puts it in place of the one owed so far.
        void owe(const Capture& cap, HistoryEntry entry);

    private:
        friend class Controller;
        Controller& controller_;
        std::uint64_t number_ = 0;  // in pendingRecords_; 0 while nothing is owed
    };

    // The cycle.
    void handle(const ChordEvent& event);
    void begin(Mode mode);
    void finish();
    void abortRecording();
    void apply(const Settings& s);
    // Shows the transcriber's preparations (their start, a download's progress, their outcome) in
    // the status line while it is the current one, and in the panel while a recording's
    // transcription waits for them.
    void watchDownload(const std::shared_ptr<Transcriber>& transcriber);
    void showDownload(std::string progress);
    // The status line after a preparation: "Ready", the one-line message of a
    // SpeechModelUnavailable, else "Speech model failed to load".
    static std::string statusAfter(const std::exception_ptr& error);
    // What the log says of a failed preparation: the full reason.
    static std::string failureReason(const std::exception_ptr& error);
    // Passes a status line on to onStatus and keeps it.
    void setStatus(const std::string& text);
    void startWatchdog();
    void stopWatchdog();
    void checkRecording();
    void startScreenshot();
    bool scoped() const;
    Work startWork();
    void endWork(const Work& work);
    void process(Mode mode, std::vector<float> samples, Capture cap, Shot shot, Work work);

    // Runs `step` now, or once the paste under way (another work's, replaced meanwhile) has
    // returned: a paste never starts inside another one's waits. A work cancelled meanwhile ends.
    void afterOtherPastes(const Work& work, std::function<void()> step);

    // The finishing steps; each ends by calling endWork(work).
    void dictate(const std::string& text, const Capture& cap, const Work& work);
    void runAgent(const std::string& text, const Capture& cap, Shot shot, const Work& work);
    void runAgentWithContext(const std::string& text, const Capture& cap, AppContext ctx, platform::TimePoint start,
                             const Work& work);
    // Esc (`work` cancelled) while the user's clipboard is saved for a paste: nothing more reaches
    // the field, and the panel keeps saying "Cancelled".
    void applyResult(const AgentResult& result, const std::string& instruction, const Capture& cap, const Work& work);
    // The edits of a replace that did not reach the field (in order), once every pasted edit's
    // outcome is known, and whether the user's clipboard could not be kept.
    struct EditsOutcome {
        std::vector<TextEdit> failed;
        bool clipboardNotKept = false;
        // The work was cancelled before every edit had been tried (not just during the wait for
        // the last one's outcome), or the program is quitting.
        bool cancelled = false;
    };
    // `entry` is the replace's record (every edit of the result). From the first edit's keystroke
    // on, `owed` holds it as a replace cut there would be recorded: every edit, `applied` false;
    // once every edit has been tried, with `applied` true when none failed.
    EditsOutcome applyEdits(const std::vector<TextEdit>& edits, const Capture& cap, const Work& work, const HistoryEntry& entry,
                            OwedRecord& owed);
    // Records `entry` 0.25 s from now, with the field's text read then. With `owed`, the record it
    // owes is taken over (one the end of the program wrote already is not written again).
    void record(const Capture& cap, HistoryEntry entry, OwedRecord* owed = nullptr);
    bool isFront(const Capture& cap) const;
    // True once `work` is to have no further effect: Esc cancelled it, or the program is quitting
    // (a quit is a cancel for every paste still to come: nothing is copied, the user's clipboard
    // stays theirs; text already posted keeps its entry).
    bool stopped(const Work& work) const { return work->cancelled() || ending_.load() || loop_.quitRequested(); }
    // Whether a paste for `work` may still go to the captured field: the work is not stopped and
    // the field's window is in front.
    bool mayPaste(const Capture& cap, const Work& work) const { return !stopped(work) && isFront(cap); }
    // A finished request's history record: written by a background job.
    void storeRecord(const AppContext& ctx, HistoryEntry entry, std::optional<std::string> before,
                     std::optional<std::string> after);

    platform::MainLoop& loop_;
    std::unique_ptr<audioinput::AudioSystem> noAudio_;  // stands in when the platform has no microphone
    Recorder recorder_;
    std::shared_ptr<Transcriber> transcriber_;
    std::optional<Capture> capture_;
    std::optional<Mode> mode_;
    platform::TimePoint startedAt_{};
    Shot screenshot_;
    Work work_;
    // The program's end has begun (beginEnd): nothing new starts.
    std::atomic<bool> ending_{false};
    // The latest work, for beginEnd() on another thread.
    std::mutex workStopMutex_;
    Work workToStop_;  // guarded by workStopMutex_
    platform::TimerId watchdog_ = 0;
    // History records waiting for their field read (timer set), or owed by a paste under way
    // (no timer yet), by number. Main thread, and the end's watch when the main thread is held.
    struct PendingRecord {
        AppContext ctx;
        HistoryEntry entry;
        std::optional<std::string> before;
        platform::TimerId timer = 0;
    };
    mutable std::mutex pendingMutex_;
    std::map<std::uint64_t, PendingRecord> pendingRecords_;  // guarded by pendingMutex_
    // Takes every record out of pendingRecords_ (their timers are left to the caller). Any thread.
    std::map<std::uint64_t, PendingRecord> takeOwedRecords();
    std::uint64_t records_ = 0;
    SettingsStore::SubscriptionId subscription_ = 0;
    std::uint64_t sleepObserver_ = 0;
    std::stop_source preparation_;  // cancels the current transcriber's preparations
    std::string download_;          // "Loading speech model…" or "Downloading speech model… N%" while the
                                    // current transcriber prepares
    std::string status_;            // the status line last given to onStatus
    BackgroundJobs jobs_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace talkweft
