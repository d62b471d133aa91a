// The clipboard of a paste against owners that ordinary programs can be: one with a large value,
// one that answers slowly or never, one offering a great many targets or values beyond what a save
// may hold, and one that takes the clipboard while our text waits to be read; and what an agent's
// replace tells of a clipboard it could not keep. The owners are X clients of this process (a
// connection and a thread of their own) or xclip.
// GoogleTest first: Xlib's macros (None, Bool ...) would break its headers when this file opens a
// unity batch.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentAppSuite.hpp"
#include "ClipboardReadResult.hpp"
#include "DesktopSession.hpp"
#include "FieldApps.hpp"
#include "LateReaderWindow.hpp"
#include "PatientPasteboard.hpp"
#include "ProcessStatus.hpp"
#include "SlowClipboardOwner.hpp"
#include "Platform/Linux/ClipboardTargets.hpp"
#include "Platform/Linux/LinuxDesktop.hpp"
#include "Platform/Linux/X11Pasteboard.hpp"
#include "Talkweft/Clipboard.hpp"
#include "Talkweft/ContextReader.hpp"
#include "Talkweft/Controller.hpp"

namespace desktoptest {
namespace {

using namespace std::chrono_literals;
namespace pf = talkweft::platform;
namespace lx = talkweft::platform::linuxdesktop;
using Clock = std::chrono::steady_clock;

const std::string CLIPBOARD_READER_PROGRAM = CLIPBOARD_READER;

// A reader that asks for the clipboard's text, takes the start of an incremental transfer and
// then never deletes the property (so it is never sent a chunk).
class StalledReader {
public:
    explicit StalledReader(const std::string& display) {
        d_ = XOpenDisplay(display.c_str());
        if (d_ == nullptr) return;
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        window_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask, &attrs);
        const Atom property = XInternAtom(d_, "STALLED", False);
        XConvertSelection(d_, XInternAtom(d_, "CLIPBOARD", False), XInternAtom(d_, "UTF8_STRING", False), property, window_, CurrentTime);
        XFlush(d_);
        const auto end = Clock::now() + 20s;
        while (Clock::now() < end) {
            XEvent e;
            if (XCheckTypedWindowEvent(d_, window_, SelectionNotify, &e)) {
                Atom type = None;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                XGetWindowProperty(d_, window_, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data);
                if (data) XFree(data);
                started_ = e.xselection.property == property && type == XInternAtom(d_, "INCR", False);
                return;
            }
            pollfd fd{ConnectionNumber(d_), POLLIN, 0};
            poll(&fd, 1, 100);
        }
    }
    ~StalledReader() {
        if (d_) XCloseDisplay(d_);
    }
    bool started() const { return started_; }

private:
    Display* d_ = nullptr;
    Window window_ = 0;
    bool started_ = false;
};

class ClipboardOwners : public DesktopSuite {
protected:
    void SetUp() override {
        if (!DesktopSession::available() || session() == nullptr) return;
        desktop_ = std::make_unique<lx::LinuxDesktop>(session()->display());
        scope_ = std::make_unique<pf::ScopedPlatform>(desktop_->platform());
    }
    void TearDown() override {
        scope_.reset();
        desktop_.reset();
    }
    // Runs the main loop until `done` holds (false after 30 s).
    bool runUntil(const std::function<bool()>& done) {
        desktop_->loop().setRunUntilLimit(30s);
        return desktop_->loop().runUntil(done);
    }
    // Runs the main loop until the paste's restore has run, well after its longest wait.
    void runPastTheRestore() {
        const auto end = desktop_->loop().now() + 5s;
        ASSERT_TRUE(runUntil([&] { return desktop_->loop().now() > end; }));
    }
    // What xclip reads of `target`. One stopped at its bound has given only a part of what it read
    // (it writes all at its end): that is no value of the clipboard, and the test fails saying so.
    // The bound leaves room for 20 MB served by a sanitizer build on a loaded machine.
    std::string clip(const std::string& target) {
        const auto read = session()->run({"xclip", "-selection", "clipboard", "-o", "-t", target}, {}, 120s);
        if (read.timedOut)
            ADD_FAILURE() << "xclip reading " << target << " did not end within 120 s; it had written " << read.out.size() << " bytes";
        return read.out;
    }
    // Whether our pasted text is still served (with its password-manager hint).
    bool pastedTextServed() { return clip("TARGETS").find(std::string(lx::PASSWORD_MANAGER_HINT)) != std::string::npos; }

    std::unique_ptr<lx::LinuxDesktop> desktop_;
    std::unique_ptr<pf::ScopedPlatform> scope_;
};

// A value larger than one X request is served incrementally: the user's 20 MB text comes back
// whole after a paste, and a copied 20 MB text can be read.
TEST_F(ClipboardOwners, LargeClipboardIsSavedAndServedBackWhole) {
    TALKWEFT_NEED_DESKTOP();
    // What comes back is what counts here, not how long xclip takes to send it on a loaded machine.
    const PatientPasteboard patient(desktop_->platform(), session()->display());
    const std::string large = numberedText(20'000'000);
    ASSERT_EQ(session()->run({"xclip", "-selection", "clipboard", "-i", "-t", "UTF8_STRING"}, large).status, 0);
    ASSERT_TRUE(DesktopSession::waitFor([&] { return clip("TARGETS").find("UTF8_STRING") != std::string::npos; }));

    ASSERT_TRUE(talkweft::Clipboard::paste("dictated words"));
    EXPECT_EQ(clip("UTF8_STRING"), "dictated words");  // the target reads it
    ASSERT_TRUE(runUntil([&] { return !pastedTextServed(); }));
    const std::string back = clip("UTF8_STRING");
    EXPECT_EQ(back.size(), large.size());
    EXPECT_TRUE(back == large) << "the text read back differs from the user's";

    // Several readers at once, one of which never takes a chunk: the others still read it whole.
    const std::string copied = numberedText(20'000'001);
    talkweft::Clipboard::copy(copied);
    StalledReader stalled(session()->display());
    ASSERT_TRUE(stalled.started()) << "the stalled reader did not get an incremental transfer";
    const auto folder = session()->runFolder();
    const auto readers = session()->run({"sh", "-c",
                                         "xclip -selection clipboard -o -t UTF8_STRING > '" + (folder / "first").string() +
                                             "' & xclip -selection clipboard -o -t UTF8_STRING > '" + (folder / "second").string() +
                                             "'; wait"},
                                        {}, 120s);
    ASSERT_EQ(readers.status, 0) << (readers.timedOut ? "the two readers did not end within 120 s" : "");
    for (const char* name : {"first", "second"}) {
        std::ifstream in(folder / name, std::ios::binary);
        const std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(read.size(), copied.size()) << name;
        EXPECT_TRUE(read == copied) << "the copied text read back by the " << name << " reader differs";
    }
}

// One slow target costs one wait, not the rest of the owner's targets: after an image that never
// comes, the text and a later target are saved and served again.
TEST_F(ClipboardOwners, TargetsAfterOneThatNeverAnswersAreStillSaved) {
    TALKWEFT_NEED_DESKTOP();
    SlowClipboardOwner owner(session()->display(), {{{"image/png", bytes("png"), 0ms, true},
                                                     {"application/x-talkweft-after", bytes("after")},
                                                     {"UTF8_STRING", bytes("the user's text")}}});
    ASSERT_TRUE(owner.owned());
    ASSERT_TRUE(talkweft::Clipboard::paste("dictated"));
    EXPECT_EQ(clip("UTF8_STRING"), "dictated");
    ASSERT_TRUE(runUntil([&] { return !pastedTextServed(); }));
    EXPECT_EQ(clip("UTF8_STRING"), "the user's text");
    EXPECT_EQ(clip("application/x-talkweft-after"), "after");
    EXPECT_EQ(clip("TARGETS").find("image/png"), std::string::npos);
}

// Many slow targets share one time budget: the paste does not wait for each (30 targets of 1.2 s
// would hold it for 36 s), and the text, asked first, is kept.
TEST_F(ClipboardOwners, ManySlowTargetsShareOneTimeBudget) {
    TALKWEFT_NEED_DESKTOP();
    SlowClipboardOwner::Options options;
    for (int i = 0; i < 30; ++i) options.targets.push_back({"application/x-talkweft-slow-" + std::to_string(i), bytes("slow"), 1200ms});
    options.targets.push_back({"UTF8_STRING", bytes("the user's text")});
    SlowClipboardOwner owner(session()->display(), options);
    ASSERT_TRUE(owner.owned());
    const auto start = Clock::now();
    ASSERT_TRUE(talkweft::Clipboard::paste("dictated"));
    EXPECT_LT(Clock::now() - start, 15s) << "the save did not keep to one budget";
    EXPECT_LT(owner.asked("application/x-talkweft-slow-29"), 1);
    EXPECT_EQ(clip("UTF8_STRING"), "dictated");
    ASSERT_TRUE(runUntil([&] { return !pastedTextServed(); }));
    EXPECT_EQ(clip("UTF8_STRING"), "the user's text");
}

// A list of a million targets is cut (its names looked up in one request) and the text, listed
// last, is still kept.
TEST_F(ClipboardOwners, MillionTargetsAreCutAndTheTextIsKept) {
    TALKWEFT_NEED_DESKTOP();
    SlowClipboardOwner::Options options;
    options.fillerNames = 20000;
    options.fillerEntries = 1'000'000;
    options.targets = {{"UTF8_STRING", bytes("the user's text")}};
    SlowClipboardOwner owner(session()->display(), options);
    ASSERT_TRUE(owner.owned());
    const auto start = Clock::now();
    ASSERT_TRUE(talkweft::Clipboard::paste("dictated"));
    EXPECT_LT(Clock::now() - start, 15s) << "the list of targets took too long";
    EXPECT_LE(owner.requests(), 257) << "more targets asked for than a save asks";
    EXPECT_EQ(clip("UTF8_STRING"), "dictated");
    ASSERT_TRUE(runUntil([&] { return !pastedTextServed(); }));
    EXPECT_EQ(clip("UTF8_STRING"), "the user's text");
}

// Another client takes the clipboard before the target read our text: what it put there stays.
TEST_F(ClipboardOwners, ClipboardTakenBeforeOurTextWasReadIsNotTakenBack) {
    TALKWEFT_NEED_DESKTOP();
    SlowClipboardOwner owner(session()->display(), {{{"UTF8_STRING", bytes("the user's text")}}});
    ASSERT_TRUE(owner.owned());
    ASSERT_TRUE(talkweft::Clipboard::paste("dictated"));
    ASSERT_EQ(session()->run({"xclip", "-selection", "clipboard", "-i", "-t", "UTF8_STRING"}, "copied meanwhile").status, 0);
    ASSERT_TRUE(DesktopSession::waitFor([&] { return clip("UTF8_STRING") == "copied meanwhile"; }));
    runPastTheRestore();
    EXPECT_EQ(clip("UTF8_STRING"), "copied meanwhile");
}

// A text served in pieces is saved whole while it keeps coming within its time, however long
// the pieces take together; an owner that stops sending, or a text whose time runs out, leaves
// the save not whole and nothing of the text in it (a part must never pass for the user's text).
TEST_F(ClipboardOwners, TextInPiecesIsSavedWholeOrTheSaveSaysItIsNotWhole) {
    TALKWEFT_NEED_DESKTOP();
    struct Row {
        const char* name;
        std::size_t size;
        bool noEnd;
        std::chrono::milliseconds textTime;
        bool whole;
    };
    // 64 pieces, 30 ms before each: about 2 s in all, longer than any one wait.
    for (const Row& row : {Row{"steady", std::size_t{16} << 20, false, 30s, true},
                           Row{"stops before its end", std::size_t{1} << 20, true, 30s, false},
                           Row{"out of time", std::size_t{16} << 20, false, 500ms, false}}) {
        SCOPED_TRACE(row.name);
        const auto text = bytes(numberedText(row.size));
        SlowClipboardOwner::Target target{"UTF8_STRING", text};
        target.piece = std::size_t{256} << 10;
        target.pieceDelay = 30ms;
        target.noEnd = row.noEnd;
        SlowClipboardOwner owner(session()->display(), {{target}});
        ASSERT_TRUE(owner.owned());
        lx::XEventThread events(session()->display());
        lx::X11PasteboardLimits limits;
        limits.textTime = row.textTime;
        lx::X11Pasteboard pasteboard(events, limits);
        const pf::PasteboardSave saved = pasteboard.save();
        EXPECT_EQ(saved.whole, row.whole);
        std::optional<std::string> kept;
        for (const auto& item : saved.items)
            for (const auto& [type, value] : item.entries)
                if (type == pf::PASTEBOARD_PLAIN_TEXT) kept = value;
        if (row.whole) {
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->size(), text->size());
            EXPECT_TRUE(*kept == *text) << "the text saved differs from the user's";
        } else {
            EXPECT_FALSE(kept) << "a part of the text was kept: " << (kept ? kept->size() : 0) << " bytes";
        }
    }
}

// Reads of another owner take turns: one made while a save reads a slow text waits (within its
// own bound) and never ends the save's read, which stays whole.
TEST_F(ClipboardOwners, AReadWhileASaveReadsNeverEndsTheSavesRead) {
    TALKWEFT_NEED_DESKTOP();
    const auto text = bytes(numberedText(std::size_t{4} << 20));
    SlowClipboardOwner owner(session()->display(), {{textInPieces(text, std::size_t{256} << 10, 30ms)}});
    ASSERT_TRUE(owner.owned());
    lx::XEventThread events(session()->display());
    lx::X11Pasteboard pasteboard(events);
    auto saving = std::async(std::launch::async, [&] { return pasteboard.save(); });
    ASSERT_TRUE(DesktopSession::waitFor([&] { return owner.asked("UTF8_STRING") > 0; }));
    EXPECT_FALSE(pasteboard.servesText("not the owner's text"));
    const pf::PasteboardSave saved = saving.get();
    EXPECT_TRUE(saved.whole);
    std::optional<std::string> kept;
    for (const auto& item : saved.items)
        for (const auto& [type, value] : item.entries)
            if (type == pf::PASTEBOARD_PLAIN_TEXT) kept = value;
    ASSERT_TRUE(kept) << "the save's read of the text was ended by the other read";
    EXPECT_TRUE(*kept == *text);
}

// Through a paste: the main loop runs while the save waits on the owner; the slow text comes back
// whole, and one that never ends is not put back in part: our text stays and the paste says so.
TEST_F(ClipboardOwners, APasteKeepsASlowTextOrSaysTheClipboardWasNotKept) {
    TALKWEFT_NEED_DESKTOP();
    for (const bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "ends" : "never ends");
        const auto text = bytes(numberedText(ends ? std::size_t{16} << 20 : std::size_t{1} << 20));
        SlowClipboardOwner::Target target{"UTF8_STRING", text};
        target.piece = std::size_t{256} << 10;
        target.pieceDelay = 30ms;
        target.noEnd = !ends;
        SlowClipboardOwner owner(session()->display(), {{target}});
        ASSERT_TRUE(owner.owned());
        // The paste's target: the app in front, which reads the text at its keystroke.
        LateReaderWindow field(*session(), ends ? "field-ends" : "field-never-ends", 0ms);
        ASSERT_TRUE(field.waitInFront()) << field.output();
        bool ticked = false, tickedBeforeTheKeystroke = false;
        desktop_->loop().addTimer(10ms, [&] { ticked = true; });
        std::optional<talkweft::Clipboard::PasteProblem> problem;
        const auto outcome = talkweft::Clipboard::paste(
            "dictated",
            [&] {
                tickedBeforeTheKeystroke = ticked;
                return true;
            },
            [&](talkweft::Clipboard::PasteProblem p) { problem = p; });
        ASSERT_EQ(outcome, talkweft::Clipboard::PasteOutcome::posted);
        EXPECT_TRUE(tickedBeforeTheKeystroke) << "the main loop was held while the clipboard was saved";
        ASSERT_TRUE(runUntil([&] { return field.pasted().has_value(); })) << field.output();
        EXPECT_EQ(field.pasted(), "dictated");
        if (ends) {
            ASSERT_TRUE(runUntil([&] { return !pastedTextServed(); }));
            const std::string back = clip("UTF8_STRING");
            EXPECT_EQ(back.size(), text->size());
            EXPECT_TRUE(back == *text) << "the text read back differs from the user's";
            EXPECT_FALSE(problem);
        } else {
            ASSERT_TRUE(runUntil([&] { return problem.has_value(); }));
            EXPECT_EQ(*problem, talkweft::Clipboard::PasteProblem::clipboardNotKept);
            EXPECT_EQ(clip("UTF8_STRING"), "dictated");
        }
    }
}

// Right before the keystroke the clipboard must still serve our text: another client that took it
// after our write keeps it and nothing is pasted, while a clipboard manager's copy of our text is
// ours (the paste goes on and the user's contents come back).
TEST_F(ClipboardOwners, AnOwnerThatTakesTheClipboardBeforeTheKeystrokeKeepsItUnlessItServesOurText) {
    TALKWEFT_NEED_DESKTOP();
    for (const std::string taker : {"EVIL", "dictated"}) {
        SCOPED_TRACE(taker);
        SlowClipboardOwner user(session()->display(), {{{"UTF8_STRING", bytes("the user's text")}}});
        ASSERT_TRUE(user.owned());
        std::unique_ptr<SlowClipboardOwner> other;
        int checks = 0;
        const auto outcome = talkweft::Clipboard::paste("dictated", [&] {
            // The second front check comes once our text is written.
            if (++checks < 2) return true;
            other = std::make_unique<SlowClipboardOwner>(session()->display(),
                                                         SlowClipboardOwner::Options{{{"UTF8_STRING", bytes(taker)}}});
            return other->owned();
        });
        if (taker == "EVIL") {
            EXPECT_EQ(outcome, talkweft::Clipboard::PasteOutcome::textTaken);
            runPastTheRestore();
            EXPECT_EQ(clip("UTF8_STRING"), "EVIL");
        } else {
            EXPECT_EQ(outcome, talkweft::Clipboard::PasteOutcome::posted);
            ASSERT_TRUE(runUntil([&] { return clip("UTF8_STRING") == "the user's text"; }));
        }
    }
}

// A synchronising clipboard manager reads our text and owns the clipboard with its copy: the
// user's contents still come back at the restore. Another app's own contents stay.
TEST_F(ClipboardOwners, AManagersCopyOfOurTextIsPutBackButOtherContentsStay) {
    TALKWEFT_NEED_DESKTOP();
    for (const bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "manager's copy" : "other contents");
        SlowClipboardOwner user(session()->display(), {{{"UTF8_STRING", bytes("the user's text")}}});
        ASSERT_TRUE(user.owned());
        ASSERT_TRUE(talkweft::Clipboard::paste("dictated"));
        const std::string read = clip("UTF8_STRING");
        ASSERT_EQ(read, "dictated");
        SlowClipboardOwner manager(session()->display(), {{{"UTF8_STRING", bytes(copy ? read : "copied meanwhile")}}});
        ASSERT_TRUE(manager.owned());
        runPastTheRestore();
        EXPECT_EQ(clip("UTF8_STRING"), copy ? "the user's text" : "copied meanwhile");
    }
}

// A hundred readers pulling a large value at once do not starve the main thread's calls into the
// clipboard: each is answered while they read (the event thread runs its queued jobs between
// bounded batches of their events), long before they end. Each reader is a process of its own
// (ClipboardReader) that reads from the X server alone and leaves what it read, counted and
// digested, in a result file of its own: a reader that ends oddly is told as such, by its wait
// status and its own file, and cannot change what the others' results say. Each has a bound of its
// own, well above what a loaded machine needs, so that one left waiting shows as such.
TEST_F(ClipboardOwners, MainThreadCallsAreAnsweredWhileAHundredReadersPullALargeValue) {
    TALKWEFT_NEED_DESKTOP();
    constexpr int READERS = 100;
    const std::string large = numberedText(20'000'000);
    const std::uint64_t digest = fnv1a64(FNV1A64_START, large.data(), large.size());
    talkweft::Clipboard::copy(large);
    const auto folder = session()->runFolder() / "readers";
    std::filesystem::create_directories(folder);
    const auto resultFile = [&](int reader) { return folder / (std::to_string(reader) + ".result"); };
    const auto start = Clock::now();
    std::vector<pid_t> readers;
    for (int reader = 0; reader < READERS; ++reader)
        readers.push_back(session()->spawn({CLIPBOARD_READER_PROGRAM, "UTF8_STRING", resultFile(reader).string(), "200"},
                                           "reader-" + std::to_string(reader)));
    // The longest call while the readers read; a starved call waits for nearly all of them.
    std::map<int, int> ended;  // reader -> its wait status
    const auto readersLeft = [&] {
        int left = 0;
        for (int reader = 0; reader < READERS; ++reader) {
            if (readers[reader] <= 0 || ended.count(reader)) continue;
            if (const auto status = session()->waitForExit(readers[reader], 0ms)) ended[reader] = *status;
            else ++left;
        }
        return left;
    };
    Clock::duration longest{};
    int calls = 0;
    const auto giveUp = start + 230s;
    while (readersLeft() > 0 && Clock::now() < giveUp) {
        const auto callStart = Clock::now();
        EXPECT_TRUE(desktop_->pasteboard().ownsContents());
        longest = std::max(longest, Clock::now() - callStart);
        ++calls;
    }
    const auto elapsed = Clock::now() - start;
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();

    int whole = 0;
    std::string odd;
    for (int reader = 0; reader < READERS; ++reader) {
        std::string what;
        if (readers[reader] <= 0) {
            what = "did not start";
        } else if (!ended.count(reader)) {
            session()->stop(readers[reader]);
            what = "still ran after 230 s";
        } else {
            const int status = ended[reader];
            const std::string content = readWholeFile(resultFile(reader));
            const auto read = parseClipboardRead(content);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && read && read->ended && read->bytes == large.size() && read->digest == digest) {
                ++whole;
                continue;
            }
            what = describeStatus(status) + ", ";
            if (!std::filesystem::exists(resultFile(reader)))
                what += "no result";
            else if (!read)
                what += "a result of another form: \"" + content.substr(0, 200) + "\"";
            else if (read->ended)
                what += "read " + std::to_string(read->bytes) + " bytes" + (read->bytes == large.size() ? " that differ from the value" : "");
            else
                what += "failed after " + std::to_string(read->bytes) + " bytes: " + read->failure;
        }
        odd += "reader " + std::to_string(reader) + ": " + what + "\n";
    }
    EXPECT_EQ(whole, READERS) << "the readers ran " << took << " s\n"
                              << odd << "(each reader's standard error is in " << (session()->runFolder() / "logs").string() << ")";
    EXPECT_GT(calls, 1);
    // A call waits for at most a batch of events, which takes longer on a loaded machine, as the
    // whole read does; a starved one waits for nearly all of the read.
    EXPECT_LT(longest, elapsed / 4) << "a call waited " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                                    << " ms behind the readers, who read for " << took << " s";
}

// A reader's result file is read only when it holds one whole line of either form: a file cut
// short, empty or with more than that says nothing about the read.
TEST(ClipboardReadResults, OnlyOneWholeLineOfEitherFormIsRead) {
    ClipboardRead whole{.ended = true, .bytes = 20'000'000, .digest = 0x0123456789abcdefull};
    ClipboardRead failed{.bytes = 24, .failure = "still waiting for the piece after byte 24 at the bound"};
    EXPECT_EQ(parseClipboardRead(formatClipboardRead(whole)), whole);
    EXPECT_EQ(parseClipboardRead(formatClipboardRead(failed)), failed);
    const std::string line = formatClipboardRead(whole);
    for (const std::string& other : std::vector<std::string>{"", line.substr(0, line.size() - 1), line.substr(0, 12) + "\n", line + line,
                                                             line + "24\n", "read bytes=24 fnv1a64=0123\n", "failed bytes=24\n",
                                                             "24 0 20000000\n"})
        EXPECT_EQ(parseClipboardRead(other), std::nullopt) << other;
}

// Esc while the user's slow clipboard is saved: the main loop answers it meanwhile, the dictation
// or the agent's insert is cancelled, nothing reaches the field and the user's text is on the
// clipboard.
class PasteWhileSaving : public AgentAppSuite {};

TEST_F(PasteWhileSaving, EscWhileTheClipboardIsSavedCancelsThePaste) {
    TALKWEFT_NEED_DESKTOP();
    for (const talkweft::Mode mode : {talkweft::Mode::dictate, talkweft::Mode::agent}) {
        const std::string name = mode == talkweft::Mode::dictate ? "dictation" : "agent";
        SCOPED_TRACE(name);
        startApp(R"({"action":"insert","text":"hello there"})");
        const auto text = bytes(numberedText(std::size_t{16} << 20));
        SlowClipboardOwner owner(session()->display(), {{textInPieces(text, std::size_t{256} << 10, 30ms)}});
        ASSERT_TRUE(owner.owned());
        FieldApp app(*session(), "gtk_fields.py", {"--title", "Target " + name, "--focus", "entry"}, name + "-target");
        ASSERT_TRUE(app.waitReady());
        ASSERT_TRUE(waitForDesktopFocus(*linux->platform().accessibility, app.pid()));
        ASSERT_TRUE(app.waitInFront());

        // Esc once the save has asked the owner for the text (which takes about 2 s to come).
        bool pressed = false;
        const auto timer = linux->loop().addRepeatingTimer(std::chrono::milliseconds(10), [&] {
            if (pressed || owner.asked("UTF8_STRING") == 0) return;
            pressed = true;
            controller->cancel();
        });
        controller->run(mode, "hello there");
        controller->waitForIdle();
        linux->loop().cancelTimer(timer);
        EXPECT_TRUE(pressed);
        // "Cancelled" shows a moment, then the panel hides: nothing after it.
        const auto state = controller->hud.state();
        EXPECT_TRUE(state == talkweft::HUDState::note("Cancelled") || state.kind == talkweft::HUDState::Kind::hidden) << state.text;
        EXPECT_EQ(app.lastText("entry"), std::nullopt) << "the cancelled paste reached the field";
        const std::string back = session()->run({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}, {}, 20s).out;
        EXPECT_EQ(back.size(), text->size());
        EXPECT_TRUE(back == *text) << "the user's clipboard was not kept";
    }
}

// The memory of one save and of what is served, as the peak of a process of its own
// (ClipboardSaveProbe) against an owner offering 100 values of 15 MB. The sanitizers' allocators keep
// freed memory a while (and ThreadSanitizer adds its shadow), so their peaks say nothing about ours.
const std::string PROBE = CLIPBOARD_SAVE_PROBE;

// gcc names the sanitizers with macros, clang as features.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool probeUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool probeUnderSanitizer = true;
#else
constexpr bool probeUnderSanitizer = false;
#endif
#else
constexpr bool probeUnderSanitizer = false;
#endif

std::map<std::string, long long> probeValues(const std::string& out) {
    std::map<std::string, long long> values;
    std::istringstream in(out);
    std::string field;
    while (in >> field) {
        const auto eq = field.find('=');
        if (eq != std::string::npos) values[field.substr(0, eq)] = std::stoll(field.substr(eq + 1));
    }
    return values;
}

TEST_F(ClipboardOwners, OneSaveHoldsABoundedAmountAndSaysItIsNotWhole) {
    TALKWEFT_NEED_DESKTOP();
    const auto value = bytes(std::string(15'000'000, 'x'));
    SlowClipboardOwner::Options options;
    for (int i = 0; i < 100; ++i) options.targets.push_back({"application/x-talkweft-large-" + std::to_string(i), value});
    SlowClipboardOwner owner(session()->display(), options);
    ASSERT_TRUE(owner.owned());
    const auto result = session()->run({PROBE, "save"}, {}, 120s);
    ASSERT_EQ(result.status, 0) << result.out;
    auto v = probeValues(result.out);
    EXPECT_EQ(v["whole"], 0) << result.out;
    EXPECT_LE(v["bytes"], 256ll << 20) << result.out;
    // The bound and what the process needs besides: far below the 1.5 GB on offer.
    if (!probeUnderSanitizer) {
        EXPECT_LT(v["peak_kib"], (256ll + 96) << 10) << result.out;
    }
}

// A text written is held once, whatever number of targets serve it.
TEST_F(ClipboardOwners, TextWrittenIsHeldOnceForAllItsTargets) {
    TALKWEFT_NEED_DESKTOP();
    const auto result = session()->run({PROBE, "serve", "64"}, {}, 120s);
    ASSERT_EQ(result.status, 0) << result.out;
    auto v = probeValues(result.out);
    EXPECT_EQ(v["served"], 64ll << 20) << result.out;
    // The text and what the process needs besides; each served target holding a copy of its own
    // would take five times the text.
    if (probeUnderSanitizer) GTEST_SKIP() << "peak memory under a sanitizer says nothing";
    EXPECT_LT(v["peak_kib"], (64ll + 48) << 10) << result.out;
}

class ClipboardOwnersAndTheApp : public AgentAppSuite {};

// The user's clipboard lists more targets than a save reads, so it cannot be kept: a replace of
// two edits says so once, and both edits count as applied.
TEST_F(ClipboardOwnersAndTheApp, AReplaceWhoseClipboardCouldNotBeKeptSaysSoOnce) {
    TALKWEFT_NEED_DESKTOP();
    startApp(R"({"action":"replace","edits":[{"find":"one","replace":"1"},{"find":"two","replace":"2"}]})");
    FieldApp app(*session(), "qt_fields.py", {"--title", "Not kept", "--plain", "one two"}, "not-kept");
    ASSERT_TRUE(app.waitReady());
    ASSERT_TRUE(waitForDesktopFocus(*linux->platform().accessibility, app.pid()));
    ASSERT_TRUE(app.waitInFront());
    auto cap = talkweft::ContextReader::capture();
    ASSERT_TRUE(cap);
    SlowClipboardOwner::Options options;
    options.fillerNames = 1;
    options.fillerEntries = 1'100'000;  // 4.4 MB of targets
    options.targets = {{"UTF8_STRING", bytes("the user's text")}};
    SlowClipboardOwner owner(session()->display(), options);
    ASSERT_TRUE(owner.owned());

    controller->run(talkweft::Mode::agent, "number them");
    controller->waitForIdle();
    EXPECT_TRUE(app.waitForText("plain", "1 2")) << app.lastText("plain").value_or("(no change)");
    EXPECT_EQ(controller->hud.state(),
              talkweft::HUDState::error("The clipboard could not be kept, so it now holds the pasted replacement text."));
    const auto history = controller->store.recent(talkweft::calcContextKey(cap->ctx), 5);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history[0].applied);
}

}  // namespace
}  // namespace desktoptest
