// The finishing steps of the controller: typing a transcript, running the agent and applying its
// answer, recording history, and forgetting a context.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "DaroriCore/NumberText.hpp"
#include "Platform/Accessibility.hpp"
#include "Platform/Platform.hpp"
#include "Talkweft/AX.hpp"
#include "Talkweft/Clipboard.hpp"
#include "Talkweft/Controller.hpp"
#include "Talkweft/Log.hpp"
#include "Talkweft/Paths.hpp"
#include "TalkweftCore/ClaudeCLIAgent.hpp"
#include "TalkweftCore/Task.hpp"
#include "TalkweftCore/TextOps.hpp"
#include "Unicode/Unicode.hpp"

namespace talkweft {

namespace {

// Writes one history record, logging what fails ("history: ..."); a write cut short by the
// program's end is told by the end.
void writeHistoryRecord(const HistoryStore& history, const AppContext& ctx, const HistoryEntry& entry,
                        const std::optional<std::string>& before, const std::optional<std::string>& after) {
    try {
        history.record(ctx, entry, before, after);
    } catch (const CancellationError&) {
    } catch (const AgentError& e) {
        // A git failure: the history's, not the agent's.
        Log::write("history: " + e.message());
    } catch (const std::exception& e) {
        Log::write(std::string("history: ") + e.what());
    }
}

std::string bullets(const std::vector<std::string>& external) {
    std::string out;
    for (std::size_t i = 0; i < external.size(); ++i) {
        if (i) out += "\n";
        out += "• " + external[i];
    }
    return out;
}

std::string joined(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

Clipboard::PasteKeystroke pasteKeystroke(const Capture& cap) {
    return cap.terminal ? Clipboard::PasteKeystroke::terminal : Clipboard::PasteKeystroke::standard;
}

void focus(const platform::AXElementRef& element) {
    if (element) element->setAttribute(platform::AX_FOCUSED, platform::AXValue(true));
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// What the panel says when `text` (dictated text or the agent's result, `what`) did not reach the
// field because another app took the clipboard first.
std::string textNotReadMessage(const std::string& what, const std::string& text) {
    return "Another app took the clipboard before the field read the " + what + ", so it wasn't pasted:\n\n" + text;
}

std::string clipboardNotKept(const std::string& what) {
    return "The clipboard could not be kept, so it now holds the pasted " + what + ".";
}

// What the panel says when the field never read `text` from the clipboard (a terminal whose paste
// key is another): the user's clipboard is back, and the text is here to copy.
std::string targetDidNotReadMessage(const std::string& what, const std::string& text) {
    return "The field didn't read the " + what + " from the clipboard, so it wasn't pasted:\n\n" + text;
}

std::string pasteProblemMessage(Clipboard::PasteProblem problem, const std::string& what, const std::string& text) {
    switch (problem) {
        case Clipboard::PasteProblem::textNotRead:
            return textNotReadMessage(what, text);
        case Clipboard::PasteProblem::targetDidNotRead:
            return targetDidNotReadMessage(what, text);
        case Clipboard::PasteProblem::clipboardNotKept:
            break;
    }
    return clipboardNotKept(what);
}

// Tells the user what went wrong with a paste after the keystroke, which the panel had taken for
// a success: `text` is what did not arrive (dictated text or the agent's result, `what`). Shown
// while the panel is hidden, or as a further paragraph of `endsOn` (the panel the request ended
// on) while that still shows: it does not cover a newer request.
std::function<void(Clipboard::PasteProblem)> pasteProblemPanel(HUD& hud, const std::shared_ptr<bool>& alive, std::string what,
                                                              std::string text, std::optional<HUDState> endsOn = std::nullopt) {
    std::weak_ptr<bool> weak = alive;
    return [&hud, weak, what = std::move(what), text = std::move(text), endsOn = std::move(endsOn)](Clipboard::PasteProblem problem) {
        if (!weak.lock()) return;
        const bool hidden = hud.state().kind == HUDState::Kind::hidden;
        if (!hidden && !(endsOn && hud.state() == *endsOn)) return;
        const std::string message = pasteProblemMessage(problem, what, text);
        if (hidden) {
            hud.show(HUDState::error(message));
        } else {
            HUDState more = *endsOn;
            more.text += "\n\n" + message;
            hud.show(more);
        }
    };
}

}  // namespace

bool Controller::isFront(const Capture& cap) const {
    auto* ws = platform::current().workspace;
    auto front = ws ? ws->frontmostApplication() : std::nullopt;
    if (!front || front->pid != cap.ctx.pid) return false;
    // A pid of 0 names no process (an X client that sets none): two such apps are told apart by
    // their window, and without one to compare there is no telling.
    return front->pid != 0 || (front->window != 0 && front->window == cap.window);
}

void Controller::dictate(const std::string& text, const Capture& cap, const Work& work) {
    std::string out = calcDictationText(text, calcTextBeforeCaret(cap.ctx));
    if (stopped(work)) return endWork(work);
    const auto windowChanged = [&] {
        Clipboard::copy(out);
        hud.show(HUDState::error("The window changed while transcribing, so the text was copied to the clipboard instead:\n\n" + out));
        endWork(work);
    };
    if (!isFront(cap)) return windowChanged();
    focus(cap.element);
    const auto entry = [&] {
        return HistoryEntry{std::chrono::system_clock::now(), Mode::dictate, text, AgentAction::insert, out,
                            cap.ctx.selectedText, {}, std::nullopt, {}, true};
    };
    // Saving the user's clipboard waits on its owner, while Esc may cancel the work: it stops the
    // save, and both are checked again before the clipboard is touched and before the keystroke.
    Clipboard::PasteOutcome pasted;
    OwedRecord owed(*this);
    {
        const PasteHold hold(work);
        pasted = Clipboard::paste(out, work->stop.get_token(), [&] { return mayPaste(cap, work); },
                                  pasteProblemPanel(hud, alive_, "text", out), pasteKeystroke(cap),
                                  [&] { owed.owe(cap, entry()); });
    }
    // A quit before the keystroke leaves the clipboard as the user had it, as Esc does. Esc after
    // the keystroke drops the text's entry; the program's end does not: the text is in the field.
    if (work->cancelledByUser() || pasted == Clipboard::PasteOutcome::cancelled ||
        (pasted != Clipboard::PasteOutcome::posted && stopped(work)))
        return endWork(work);
    if (pasted == Clipboard::PasteOutcome::targetLeft) return windowChanged();
    if (pasted == Clipboard::PasteOutcome::textTaken) {
        // The other app's contents stay on the clipboard: the text is in the panel, to copy from.
        hud.show(HUDState::error(textNotReadMessage("text", out)));
        return endWork(work);
    }
    if (pasted != Clipboard::PasteOutcome::posted) {
        // The keystroke could not be made: keep the text for the user instead of losing it.
        Clipboard::copy(out);
        hud.show(HUDState::error("Couldn't paste into the field, so the text was copied to the clipboard instead:\n\n" + out));
        return endWork(work);
    }
    hud.hide(0);
    record(cap, entry(), &owed);
    endWork(work);
}

void Controller::runAgent(const std::string& text, const Capture& cap, Shot shot, const Work& work) {
    // The agent's time, as logged, counts from here: the screenshot wait included.
    auto start = loop_.now();
    hud.show(HUDState::thinking(text, start));
    AppContext ctx = cap.ctx;
    ctx.screenshotPath.reset();
    if (!shot || shot->done) {
        if (shot) ctx.screenshotPath = shot->path;
        return runAgentWithContext(text, cap, std::move(ctx), start, work);
    }
    std::weak_ptr<bool> alive = alive_;
    shot->waiters.push_back([this, alive, text, cap, ctx, start, shot, work]() mutable {
        if (!alive.lock()) return;
        if (work->cancelled()) return endWork(work);
        ctx.screenshotPath = shot->path;
        runAgentWithContext(text, cap, std::move(ctx), start, work);
    });
}

void Controller::runAgentWithContext(const std::string& text, const Capture& cap, AppContext ctx,
                                     platform::TimePoint start, const Work& work) {
    // No agent starts once the work is stopped (Esc, the program's end).
    if (stopped(work)) return endWork(work);
    const Settings& s = settings.value();
    ContextKey key = calcContextKey(ctx);
    std::optional<std::filesystem::path> historyDir;
    std::vector<HistoryEntry> history;
    if (s.keepsHistory(ctx.bundleID)) {
        historyDir = store.calcDir(key);
        history = store.recent(key, s.historyLimit);
    }
    std::filesystem::path workDir = calcWorkDir(ctx.documentPath, historyDir);
    AgentRequest request{text, ctx, history, historyDir, workDir, s.agentInstructions};
    Log::write("agent: Claude Code app=" + ctx.bundleID + " subject=" + key.subject + " field=" +
               std::to_string(ctx.fieldText ? static_cast<long long>(unicode::characterCount(*ctx.fieldText)) : -1) +
               " full=" + (ctx.fieldTextIsFull ? "true" : "false"));
    auto result = std::make_shared<std::optional<AgentResult>>();
    auto error = std::make_shared<std::exception_ptr>();
    ClaudeCLIConfig cfg = s.claude;
    std::weak_ptr<bool> alive = alive_;
    jobs_.run(
        work->stop.get_token(),
        [cfg, request, result, error] {
            try {
                *result = ClaudeCLIAgent(cfg).run(request);
            } catch (...) {
                *error = std::current_exception();
            }
        },
        [this, alive, text, cap, ctx, work, start, result, error] {
            if (!alive.lock()) return;
            if (work->cancelled()) return endWork(work);
            if (*error) {
                try {
                    std::rethrow_exception(*error);
                } catch (const CancellationError&) {
                    // Not cancelled by the user (checked above): the run was stopped underneath us.
                    Log::write("agent error: stopped before it answered");
                    hud.show(HUDState::error("The agent stopped before it answered."));
                } catch (...) {
                    std::string what = describe(*error);
                    Log::write("agent error: " + what);
                    hud.show(HUDState::error(what));
                }
                return endWork(work);
            }
            const std::string secs = darori::fixedText(std::chrono::duration<double>(loop_.now() - start).count(), 1);
            Log::write("agent: " + std::string(agentActionRawValue((*result)->action)) + " in " + secs + "s");
            // A copy of the capture with the context that went to the agent (the screenshot path
            // included): every other field, the window among them, stays as captured.
            Capture withShot = cap;
            withShot.ctx = ctx;
            afterOtherPastes(work, [this, answer = **result, text, withShot, work] {
                applyResult(answer, text, withShot, work);
                endWork(work);
            });
        });
}

void Controller::applyResult(const AgentResult& result, const std::string& instruction, const Capture& cap, const Work& work) {
    // A quit before the answer is applied: as Esc then, it has no further effect.
    if (stopped(work)) return;
    HistoryEntry entry{std::chrono::system_clock::now(), Mode::agent, instruction, result.action, result.text,
                       cap.ctx.selectedText, result.edits, result.message, result.external, true};
    OwedRecord owed(*this);
    if (!result.external.empty()) Log::write("agent external: " + joined(result.external, " | "));
    std::string failure;  // what the HUD says when the answer did not reach the field
    std::string notKept;  // what it says when the answer did, but the user's clipboard did not come back
    bool textNowhere = false;  // the failure's text is neither in the field nor on the clipboard
    // Work done outside the field is what the panel ends on, even after a failed insert or replace
    // (whose text is on the clipboard all the same).
    std::optional<HUDState> done;
    if (!result.external.empty() && result.action != AgentAction::reply)
        done = HUDState::reply("Done outside this field:\n" + bullets(result.external));
    switch (result.action) {
        case AgentAction::insert: {
            std::string text = result.text.value_or("");
            auto pasted = Clipboard::PasteOutcome::targetLeft;
            if (isFront(cap)) {
                focus(cap.element);
                const PasteHold hold(work);
                pasted = Clipboard::paste(text, work->stop.get_token(), [&] { return mayPaste(cap, work); },
                                          pasteProblemPanel(hud, alive_, "result", text, done), pasteKeystroke(cap),
                                          [&] { owed.owe(cap, entry); });
            }
            // As for a dictation: the program's end after the keystroke keeps the entry, Esc not.
            if (work->cancelledByUser() || pasted == Clipboard::PasteOutcome::cancelled ||
                (pasted != Clipboard::PasteOutcome::posted && stopped(work)))
                return;
            if (pasted == Clipboard::PasteOutcome::posted) {
                hud.hide(0);
                break;
            }
            entry.applied = false;
            if (pasted == Clipboard::PasteOutcome::textTaken) {
                // The other app's contents stay on the clipboard: the result is in the panel.
                failure = textNotReadMessage("result", text);
                textNowhere = true;
                break;
            }
            Clipboard::copy(text);
            failure = pasted == Clipboard::PasteOutcome::targetLeft
                          ? "The window changed while the agent worked, so the result was copied to the clipboard:\n\n" + text
                          : "Couldn't paste into the field, so the result was copied to the clipboard:\n\n" + text;
            break;
        }
        case AgentAction::replace: {
            auto [failed, clipboardLost, cancelled] = applyEdits(result.edits, cap, work, entry, owed);
            entry.applied = failed.empty();
            if (cancelled) {
                // The edits made before Esc (or a quit) are in the field and in the history, nothing
                // is said.
                record(cap, std::move(entry), &owed);
                return;
            }
            // Esc that came only while the last edit's outcome was awaited ended that wait: every
            // edit was tried, and the replace reports as it would have.
            if (failed.empty()) {
                hud.hide(0);
                if (clipboardLost) notKept = clipboardNotKept("replacement text");
            } else {
                // The clipboard now holds the texts that did not arrive, whatever became of the user's.
                std::vector<std::string> texts;
                for (const auto& e : failed) texts.push_back(e.replace);
                std::string all = joined(texts, "\n\n");
                Clipboard::copy(all);
                failure = "Couldn't apply " + std::to_string(failed.size()) + " of " + std::to_string(result.edits.size()) +
                          " edits in this field. The replacement text was copied to the clipboard:\n\n" + all;
            }
            break;
        }
        case AgentAction::reply: {
            std::string msg = result.message ? *result.message : result.text ? *result.text : "(no message)";
            if (!result.external.empty()) msg += "\n\nDone outside this field:\n" + bullets(result.external);
            hud.show(HUDState::reply(msg));
            entry.applied = false;
            break;
        }
    }
    if (done) {
        // A result that is neither in the field nor on the clipboard (another app took the
        // clipboard first) is told on this panel too, so it is not lost.
        if (textNowhere) done->text += "\n\n" + failure;
        if (!notKept.empty()) done->text += "\n\n" + notKept;
        hud.show(*done);
    } else if (!failure.empty()) {
        hud.show(HUDState::error(failure));
    } else if (!notKept.empty()) {
        hud.show(HUDState::error(notKept));
    }
    record(cap, std::move(entry), &owed);
}

Controller::EditsOutcome Controller::applyEdits(const std::vector<TextEdit>& edits, const Capture& cap, const Work& work,
                                                const HistoryEntry& entry, OwedRecord& owed) {
    if (!cap.element) return {edits, false};
    // The front is checked before every edit and inside it: once the window has left the front, no
    // further edit touches the field (focusing it would pull the user back), and the rest count as
    // not applied. So it is once the work is cancelled.
    bool left = false;
    const std::function<bool()> inFront = [&] {
        if (!left && !mayPaste(cap, work)) left = true;
        return !left;
    };
    // A pasted edit whose text another app took off the clipboard before the field read it did not
    // arrive; that, and a user's clipboard that could not be kept, is learned after the edit.
    struct Heard {
        std::vector<bool> notRead;
        bool notKept = false;
    };
    auto heard = std::make_shared<Heard>();
    heard->notRead.assign(edits.size(), false);
    std::vector<bool> failed(edits.size(), false);
    EditsOutcome out;
    // What the history is owed once an edit's text may be in the field: the replace as one cut
    // there would be recorded, whatever ends it (Esc, a quit, the X server's end): every edit of
    // the result, not applied.
    const auto owedAs = [&](bool applied) {
        HistoryEntry owedEntry = entry;
        owedEntry.applied = applied;
        owed.owe(cap, std::move(owedEntry));
    };
    bool posted = false;
    const PasteHold hold(work);
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const auto onProblem = [heard, i](Clipboard::PasteProblem problem) {
            if (problem == Clipboard::PasteProblem::clipboardNotKept) heard->notKept = true;
            else heard->notRead[i] = true;  // the field did not get this edit's text
        };
        const auto onPosted = [&] {
            if (!std::exchange(posted, true)) owedAs(false);
        };
        failed[i] = !inFront() ||
                    !writer->replace(edits[i], cap.element, inFront, onProblem, work->stop.get_token(), pasteKeystroke(cap), onPosted);
    }
    // Every edit has been tried: applied unless one failed (what the outcomes still tell comes with
    // the record that takes this over).
    if (posted) owedAs(std::find(failed.begin(), failed.end(), true) == failed.end());
    out.cancelled = stopped(work);
    writer->waitForOutcomes(work->stop.get_token());
    // A quit that came while the last outcome was awaited copies nothing either: the program ends
    // with the user's clipboard.
    if (ending_ || loop_.quitRequested()) out.cancelled = true;
    for (std::size_t i = 0; i < edits.size(); ++i)
        if (failed[i] || heard->notRead[i]) out.failed.push_back(edits[i]);
    out.clipboardNotKept = heard->notKept;
    return out;
}

Controller::OwedRecord::~OwedRecord() {
    if (!number_) return;
    std::lock_guard lock(controller_.pendingMutex_);
    controller_.pendingRecords_.erase(number_);
}

void Controller::OwedRecord::owe(const Capture& cap, HistoryEntry entry) {
    Controller& c = controller_;
    if (!c.settings.value().keepsHistory(cap.ctx.bundleID) || cap.secure) return;
    std::lock_guard lock(c.pendingMutex_);
    if (number_ == 0) number_ = ++c.records_;
    else if (!c.pendingRecords_.count(number_)) return;  // the end of the program has written it
    c.pendingRecords_.insert_or_assign(number_, PendingRecord{cap.ctx, std::move(entry), cap.ctx.fieldText, 0});
}

void Controller::record(const Capture& cap, HistoryEntry entry, OwedRecord* owed) {
    // An owed record not taken over here is dropped by its holder.
    if (!settings.value().keepsHistory(cap.ctx.bundleID)) return;
    // What is typed into a password field never goes to disk.
    if (cap.secure) return;
    std::lock_guard lock(pendingMutex_);
    std::uint64_t number = owed ? std::exchange(owed->number_, 0) : 0;
    // The end of the program wrote the owed record already (without its field read): not twice.
    if (number && !pendingRecords_.count(number)) return;
    if (!number) number = ++records_;
    std::weak_ptr<bool> alive = alive_;
    const platform::TimerId timer = loop_.addTimer(platform::seconds(0.25), [this, alive, number, element = cap.element] {
        if (!alive.lock()) return;
        {
            std::lock_guard held(pendingMutex_);
            if (!pendingRecords_.count(number)) return;
        }
        std::optional<std::string> after;
        if (element)
            if (auto ft = AX::calcFieldText(element)) after = ft->text;
        // The end of the program may have written it meanwhile, without the read.
        decltype(pendingRecords_)::node_type waiting;
        {
            std::lock_guard held(pendingMutex_);
            waiting = pendingRecords_.extract(number);
        }
        if (waiting.empty()) return;
        PendingRecord& r = waiting.mapped();
        storeRecord(r.ctx, std::move(r.entry), std::move(r.before), std::move(after));
    });
    pendingRecords_.insert_or_assign(number, PendingRecord{cap.ctx, std::move(entry), cap.ctx.fieldText, timer});
}

void Controller::storeRecord(const AppContext& ctx, HistoryEntry entry, std::optional<std::string> before,
                             std::optional<std::string> after) {
    HistoryStore history = store;
    jobs_.run(
        std::stop_token{},
        [history, ctx, entry = std::move(entry), before = std::move(before), after = std::move(after)] {
            writeHistoryRecord(history, ctx, entry, before, after);
        },
        [] {});
}

void Controller::commitLeftHistory() {
    HistoryStore history = store;
    jobs_.run(
        std::stop_token{},
        [history] {
            try {
                for (const auto& problem : history.commitPendingRecords()) Log::write("history: " + problem);
            } catch (const CancellationError&) {
                // Cut short by the program's end: what is left waits for the next start.
            } catch (const std::exception& e) {
                Log::write(std::string("history: ") + e.what());
            }
        },
        [] {});
}

std::map<std::uint64_t, Controller::PendingRecord> Controller::takeOwedRecords() {
    std::lock_guard lock(pendingMutex_);
    return std::exchange(pendingRecords_, {});
}

void Controller::writeOwedRecords() {
    for (auto& [number, r] : takeOwedRecords()) {
        if (r.timer) loop_.cancelTimer(r.timer);
        storeRecord(r.ctx, std::move(r.entry), std::move(r.before), std::nullopt);
    }
}

void Controller::writeOwedRecordsAtOnce(std::chrono::steady_clock::duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Each writer owns what it touches (a copy of the store and of its record, the shared count),
    // so one still running when the process ends touches nothing that goes before it.
    struct Writers {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t running = 0;  // guarded by mutex
    };
    auto writers = std::make_shared<Writers>();
    std::vector<std::thread> threads;
    for (auto& [number, r] : takeOwedRecords()) {
        {
            std::lock_guard lock(writers->mutex);
            ++writers->running;
        }
        threads.emplace_back([history = store, r = std::move(r), writers] {
            writeHistoryRecord(history, r.ctx, r.entry, r.before, std::nullopt);
            std::lock_guard lock(writers->mutex);
            --writers->running;
            writers->done.notify_all();
        });
    }
    const auto allDone = [&](std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(writers->mutex);
        return writers->done.wait_until(lock, until, [&] { return writers->running == 0; });
    };
    // The writes handed to the store before (by the end's steps) get the same bound.
    if (!allDone(deadline) || !jobs_.waitRunningEnded(deadline)) {
        // Their git ended, the writes cut short end at once.
        HistoryStore::cutWritesUnderWay();
        allDone(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
    // A writer still running is left to the process's end, which comes at once.
    const bool ended = allDone(std::chrono::steady_clock::now());
    for (auto& thread : threads) {
        if (ended) thread.join();
        else thread.detach();
    }
}

ForgetResult Controller::forget(const Capture& cap) {
    ContextKey key = calcContextKey(cap.ctx);
    std::filesystem::path dir = store.calcDir(key);
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return {ForgetResult::Kind::nothing, {}, {}};
    try {
        store.clear(dir);
    } catch (const std::exception& e) {
        Log::write(std::string("history: ") + e.what());
        return {ForgetResult::Kind::failed, key.subject, e.what()};
    }
    return {ForgetResult::Kind::cleared, key.subject, {}};
}

}  // namespace talkweft
