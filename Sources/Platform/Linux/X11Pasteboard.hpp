// The X11 CLIPBOARD as the pasteboard. X11 keeps clipboard data in the owning process: writing
// means owning the selection and answering other apps' requests from the event thread, for as long
// as no one else takes it. One item: the entries of the items written are served as targets
// (plain text as UTF8_STRING and the usual text aliases, all from one copy of the text; other types
// under their own names). A value larger than one request can carry is served incrementally
// (INCR), to a bounded number of readers at once (per window, per client and in all, so that one
// client cannot keep the others out); a reader that takes no chunk for a while is dropped, however
// often it asks again. Requests that name our own window as the requestor are refused.
// Contents marked transient or auto-generated carry the password-manager hint
// ("x-kde-passwordManagerHint" = "secret") so that clipboard managers do not keep them.
//
// Reading another owner's data converts the selection (INCR transfers included) and waits a
// bounded time for each sign of progress: the answer, then each piece of an incremental transfer.
// A save of the whole clipboard asks for a bounded number of targets (their names looked up in one
// round trip) and holds a bounded number of bytes. The plain text comes first and may take longer
// than the rest, as long as it keeps coming; the other targets share one time budget. A clipboard
// whose list of targets or text cannot be read whole (too large, stalled, out of time) is reported
// as not saved whole. Any thread; reads take turns (a read waits for the one under way, at most
// until its own deadline), and none ends another. The serving runs on the event thread.
//
// Each change of the clipboard's owner is counted (XFixes notices), so that a save can tell
// whether another app took the clipboard while it read. Before a paste keystroke the front window
// is pinged (_NET_WM_PING) once we own the clipboard: its answer comes after the requests it made
// on our change of owner, which are answered by then, so a GTK app has learned our targets before
// the keystroke reaches it. A window not yet known to answer pings is waited for a moment only;
// one that has answered before, as long as the caller waits (a busy app answers late). A front
// window that lets the wait run out is not waited for again until it answers a ping. What a window
// showed is kept until it is destroyed (we watch it for that): the server then gives its id to
// another window.
//
// At quit, what we own goes to the clipboard manager (the owner of CLIPBOARD_MANAGER) as GTK and Qt
// hand it over: it is asked to convert SAVE_TARGETS, reads our targets meanwhile and takes the
// clipboard; we wait for its answer while it keeps reading, within an overall bound, until the
// caller's stop (a short while later when the manager is reading) or the end of the X server. A
// manager that has read every value we hold since our last change of owner (at that change, as
// xfce4-clipman does, or during the handover) and does not answer is waited for only a moment
// after its last request, and the log says what is known: it read the clipboard and did not
// confirm. Where no manager owns CLIPBOARD_MANAGER, the programs that read our contents of their
// own accord (neither the paste's target nor the app in front: parcellite and clipit poll the
// clipboard and take an unowned one with the text they read last) are waited for a moment to read
// what we hold then, the user's items put back, so that they do not put the pasted text back.
//
// A paste is settled by its target's read: contentsFetched() turns true only for a read by the
// client (or the process) of the window that was in front when our contents went on the clipboard,
// or by another process of its app that answers the paste keystroke: a client that had read nothing
// of ours before it, asking, once the keystroke's keys have come, with CurrentTime (Wine's clipboard
// process, an xclip that an editor runs) or with the time of one of the keystroke's own key events
// (a plug the key was forwarded to). Never by a clipboard manager's or another watcher's read: at
// our change of owner (stamped with the change's time or earlier), or at a poll (stamped with the
// server's time then, as parcellite does). With no front window, any read counts. targetGone() tells when that window was destroyed
// before it read.
//
// Once the X server has ended (our connection is lost) every call answers at once without the
// server: nothing is owned, read or written, and gone() says so.
#pragma once

#include <X11/Xlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Pasteboard.hpp"
#include "Platform/Linux/ClipboardTargets.hpp"
#include "Platform/Linux/XConnection.hpp"

namespace talkweft::platform::linuxdesktop {

// How often a wait on another client looks whether our connection is gone (the X server ended).
inline constexpr std::chrono::milliseconds LOST_CONNECTION_CHECK{50};

struct X11PasteboardLimits {
    // The longest wait for the next sign of progress of another owner: its answer, or the next
    // piece of an incremental transfer.
    std::chrono::milliseconds readTimeout{1500};
    // The list of targets and every target but the plain text, together, in one save.
    std::chrono::milliseconds saveTime{3000};
    // The plain text of one save (or one read of data()), however many pieces it comes in.
    std::chrono::milliseconds textTime{30000};
    // The bytes one save may hold, every target together: far above any real clipboard (a large
    // image offered in a few formats is tens of megabytes), low enough to keep the process sound.
    std::size_t saveBytes = std::size_t{256} << 20;
    // The targets one save asks for; real owners offer a few dozen at most.
    std::size_t saveTargets = 256;
    // An incremental reader that takes no chunk for this long is no longer served.
    std::chrono::milliseconds servingStall{5000};
    // The clipboard manager's answer at quit: awaited this long after its last request to us (or
    // piece it took), and this long at most in all.
    std::chrono::milliseconds managerWait{2000};
    std::chrono::milliseconds managerTime{10000};
    // Once the manager has read every value we hold, its answer is awaited this long after.
    std::chrono::milliseconds managerConfirmWait{250};
    // At quit where no clipboard manager takes the clipboard over: how long the programs that read
    // our contents while not in front (clipboard watchers that poll, as parcellite and clipit do, and
    // that take an unowned clipboard with the text they read last) are waited for to read what we
    // hold then, the user's items put back.
    std::chrono::milliseconds watcherWait{1500};
    // The caller's stop cuts a handover the manager has begun only this long after (it is the
    // user's clipboard the manager is taking), and sooner once the manager has read nothing (no
    // value asked for, no piece taken) for managerStopStall; one it has not begun is cut at once.
    std::chrono::milliseconds managerAfterStop{1000};
    std::chrono::milliseconds managerStopStall{300};
    // Before a paste keystroke, the wait for the answer to our ping of a front window that has not
    // answered one yet: a window that lists _NET_WM_PING and never answers (Konsole) costs no more
    // at its first paste. One known to answer is waited for as long as the caller waits.
    std::chrono::milliseconds unprovenPingWait{500};
};

class X11Pasteboard : public Pasteboard {
public:
    explicit X11Pasteboard(XEventThread& events, X11PasteboardLimits limits = {});
    ~X11Pasteboard() override;

    std::size_t itemCount() override;
    std::vector<std::string> types(std::size_t index) override;
    std::optional<std::string> data(std::size_t index, std::string_view type) override;
    void clear() override;
    bool writeItems(std::vector<PasteboardItem> items) override;
    bool replaceItems(std::vector<PasteboardItem> items, std::optional<std::uint64_t> onlyAt = std::nullopt) override;
    std::uint64_t changeCount() override;
    // True once the front window has answered the ping sent after our last change of owner; at
    // once where no window answers pings or the front one let a wait run out before; and, for a
    // window not known to answer, once unprovenPingWait has passed since the ping. Any thread.
    bool readyForPaste() override;
    PasteboardSave save(std::stop_token stop = {}) override;
    bool savesInBackground() const override { return true; }
    // Only reads by the paste's target count (see "whose read settles a paste" below).
    bool contentsFetched() override { return fetched_->load(); }
    // Each learns the server's time (a round trip): right before the keystroke, and right after it.
    void keystrokeComing() override;
    void keystrokePosted() override;
    bool targetGone() override { return targetGone_->load(); }
    bool ownsContents() override;
    // The caller's stop ends the handover at once unless the manager has begun (a request of ours
    // since the handover began, or a transfer under way): then it goes on while the manager keeps
    // reading our values (each wait for its next read managerStopStall), at most managerAfterStop
    // (1 s) after the stop.
    ManagerHandover handOverToManager(std::stop_token stop = {}) override;
    std::chrono::milliseconds handoverAfterStop() const override { return limits_.managerAfterStop + LOST_CONNECTION_CHECK; }
    // Reads another owner's text for no longer than one wait for its answer (readTimeout) in all:
    // it runs on the main thread, and an owner that cannot show our text by then holds other
    // contents as far as a paste is concerned.
    bool servesText(const std::string& text) override;
    bool gone() override { return events_.lost(); }

private:
    using Bytes = std::shared_ptr<const std::string>;
    struct Served {
        std::vector<std::pair<std::string, Bytes>> entries;  // as written (what we read back)
        std::vector<std::pair<Atom, Bytes>> targets;         // as served, sharing the entries' bytes
    };
    // One incremental transfer to a reader, on the reader's window and property.
    struct TransferKey {
        Window requestor = None;
        Atom property = None;
        bool operator==(const TransferKey&) const = default;
    };
    struct TransferKeyHash {
        std::size_t operator()(const TransferKey& k) const noexcept {
            return std::hash<unsigned long>{}(k.requestor) * 31 ^ std::hash<unsigned long>{}(k.property);
        }
    };
    struct Transfer {
        Atom type = None;
        Bytes bytes;
        std::size_t offset = 0;
        std::chrono::steady_clock::time_point lastActive;
    };
    // A reader's window with transfers under way.
    struct Reader {
        std::size_t transfers = 0;
    };
    // What one conversion read: the bytes, or nothing; tooLarge when the value is more than it
    // may hold, timedOut when the owner did not answer or stopped sending in time (nothing is kept
    // of a value cut short): stalled when it showed no progress for one wait, else out of time;
    // abandoned when the reader's stop came first.
    struct Read {
        std::optional<std::string> bytes;
        bool tooLarge = false;
        bool timedOut = false;
        bool stalled = false;
        bool abandoned = false;
    };
    struct Conversion;
    // The clipboard manager's work on a handover: its client, its answer, and when it last showed
    // progress. Event thread, but for `progress`, read by the waiting one, and finish(), which the
    // waiting one's stop calls too: the first outcome counts.
    struct Handover {
        enum class End { taken, refused, noAnswer, cutShort, gone };
        Window client = None;
        std::promise<End> result;
        std::atomic<std::chrono::steady_clock::rep> progress{std::chrono::steady_clock::now().time_since_epoch().count()};
        void moved() { progress.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
        // The same for its reads of our values alone (a value asked for, a piece taken), from the
        // moment it was asked: what a caller's stop lets go on.
        std::atomic<std::chrono::steady_clock::rep> reading{std::chrono::steady_clock::now().time_since_epoch().count()};
        void readMoved() { reading.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
        // The values we hold (the text aliases share one); event thread. readSome once the manager
        // has asked for one, readAll once it has read every one whole since our last change of
        // owner (before the handover too); begun once it has made a request of ours since the
        // handover began, or was taking the pieces of a value when it began. Read by the waiting one.
        std::set<Bytes> values;
        std::atomic<bool> readSome{false}, readAll{false}, begun{false};
        void finish(End end) {
            std::lock_guard lock(finishing);
            if (done) return;
            done = true;
            result.set_value(end);
        }

    private:
        std::mutex finishing;
        bool done = false;  // guarded by finishing
    };

    // The targets served for `items`, each type once (the first wins). Event thread.
    std::shared_ptr<Served> makeServed(std::vector<PasteboardItem> items);
    // Takes the clipboard with `served`; with `onlyAt`, only while no change of owner has come
    // since changeCount() said that. Event thread.
    bool own(std::shared_ptr<const Served> served, std::optional<std::uint64_t> onlyAt = std::nullopt);
    bool isOwnerNotice(const XEvent& event) const;
    void countOwnerNotices();  // the notices the server has sent so far, counted now; event thread
    bool sendPing();           // event thread
    bool readyNow();           // readyForPaste's answer; event thread
    // What a pinged window showed (it answers, or it let a paste's wait run out), kept until it
    // is destroyed; forgetPinged(window, true) lowers our event mask on it to what the others need. Event thread.
    void rememberPinged(Window window, bool answers);
    void forgetPinged(Window window, bool restoreMask);
    // The destructions told in the event queue, handled now as the event loop would (it passes them
    // over when they come): what we know of a window is then of the one that has its id now, not of
    // a destroyed one whose id the server gave to a new window. Event thread.
    void handleQueuedDestructions();
    void destroyed(Window window);  // `window` is destroyed
    // The destructions handled ahead of the event loop, by window: still in the queue.
    std::unordered_map<Window, std::size_t> destroyedAhead_;
    bool learnServerTime(Time* time);                 // event thread
    void onEvent(XEvent& event);                      // event thread
    void answer(const XSelectionRequestEvent& request);
    bool startTransfer(Window requestor, Atom property, Atom type, const Bytes& bytes);
    void sendChunk(TransferKey key, Transfer& transfer);
    void endTransfer(TransferKey key);  // a copy: the key may be the map's own, which this erases
    void endTransfersTo(Window requestor);  // its window is gone
    void forgetClientTransfers(Window requestor, std::size_t count);
    void dropStalledTransfers();
    void onConversionEvent(XEvent& event);
    Read convert(Atom target, std::chrono::steady_clock::time_point deadline, std::size_t limit, std::stop_token stop = {});
    // A request (or, `piece`, a piece taken): the manager is at work.
    void managerMoved(Window requestor, bool piece = false);
    void managerRead(Window requestor);  // a value asked for, by the manager or another
    void checkManagerReadAll();
    std::shared_ptr<const Served> ownedContents();

    XEventThread& events_;
    const X11PasteboardLimits limits_;
    Window window_ = None;
    Atom clipboard_ = None, targets_ = None, timestamp_ = None, multiple_ = None, incr_ = None, utf8_ = None,
         timeProperty_ = None, manager_ = None, saveTargets_ = None, saveProperty_ = None;
    // The properties our conversions use, in turn: a late answer to an abandoned conversion lands
    // in a property the current one does not read.
    std::array<Atom, 8> properties_{};
    std::uint64_t handler_ = 0, stallTimer_ = 0;
    std::size_t maxDirect_ = 0;  // the largest value served in one property
    // Event thread: what we serve while we own the selection, and the transfers under way (which
    // go on after we lose it).
    std::shared_ptr<const Served> served_;
    Time ownedSince_ = CurrentTime;
    // The ownership clear() took, which the next writeItems fills rather than taking the clipboard
    // a second time (another client that took it meanwhile keeps it).
    std::shared_ptr<const Served> cleared_;
    std::unordered_map<TransferKey, Transfer, TransferKeyHash> transfers_;
    std::unordered_map<Window, Reader> readers_;
    // The transfers under way to each client, by its resource-id base (a window's id outside the mask).
    std::unordered_map<Window, std::size_t> clients_;
    Window clientMask_ = ~Window{0};
    std::shared_ptr<Conversion> conversion_;
    // Whether a read is under way (convert): a second one waits for it instead of taking its place.
    std::mutex readingMutex_;
    std::condition_variable readDone_;
    bool reading_ = false;  // guarded by readingMutex_
    std::shared_ptr<Handover> handover_;
    // XFixes: its first event number (-1 without the extension) and the changes of owner counted.
    int fixesEvent_ = -1;
    std::uint64_t changes_ = 0;  // event thread
    Atom wmProtocols_ = None, wmPing_ = None;
    // The front window's answer to the ping after our last change of owner. Event thread.
    struct Ping {
        bool wanted = false;  // an ownership taken since the last readyForPaste() that said true
        bool sent = false;
        bool answered = false;
        bool proven = false;  // the window has answered a ping of ours before
        Window window = None;
        Time stamp = CurrentTime;
        std::chrono::steady_clock::time_point sentAt;
    } ping_;
    // Front windows we pinged, by id, until they are destroyed (the server gives a gone window's id
    // to another): whether they answer pings (else they let a paste's wait run out and are pinged,
    // not waited for, until an answer of theirs comes); watched for their destruction. Event thread.
    struct Pinged {
        bool answers = false;
    };
    std::unordered_map<Window, Pinged> pinged_;
    // Our event mask on other clients' windows (a client's mask on a window is its own): three
    // holders need events of a window, a reader (its property deletions and its destruction, while
    // transfers to it are under way), the paste's target and a pinged window (its destruction). The
    // mask we had on each window before the first of them needed it comes back once none does; the
    // root window's is never lowered. Event thread.
    long neededEvents(Window window) const;
    // Selects on `window` what the holders need of it now. False when the window is gone (checked
    // once the selection is made, so that a destruction from then on is told).
    bool updateWatch(Window window);
    void forgetWatch(Window window);  // the window is destroyed: its id may come back as another's
    std::unordered_map<Window, long> maskBefore_;
    // What we select on the root window for the answers to our pings; never taken back.
    static constexpr long ROOT_EVENTS = SubstructureNotifyMask | StructureNotifyMask;
    std::uint64_t nextConversion_ = 1;
    std::shared_ptr<std::atomic<bool>> fetched_ = std::make_shared<std::atomic<bool>>(true);

    // Whose read settles a paste (X11PasteboardReads.cpp). The paste's target is the front window
    // when our contents went on the clipboard; a read counts for it (fetched_) when the requestor's
    // client is the target's (the same resource-id base), or runs in the target's process (by the
    // X-Resource extension, against the process of the target's client and its _NET_WM_PID): some
    // apps read through another connection. With no front window any read counts. Our connection
    // watches the target's destruction (StructureNotify) until it has read. Event thread.
    // An app by its window: the client that made the window (its resource-id base) and the
    // processes it runs in (the client's, by X-Resource, and the window's _NET_WM_PID).
    struct AppOf {
        Window client = None;
        std::vector<long> pids;
    };
    AppOf appOf(Window window);
    bool isOf(Window requestor, const AppOf& app);
    struct Target {
        Window window = None;  // None: not known
        AppOf app;
        bool watched = false;  // its destruction is watched
    };
    void aimAtFront();          // the front window becomes the target: a paste's contents went on
    void forgetTarget();        // no target: nothing to read went on
    void stopWatchingTarget();
    bool fromTarget(Window requestor);
    // The paste keystroke for the contents we hold: the server's time right before it was posted
    // (keystrokeComing) and right after (keystrokePosted), the times of the key events between them
    // (XInput2 raw key events: the keystroke's own, whose time the field's paste request carries)
    // and the clients that had read a value of ours before it. Event thread.
    struct Keystroke {
        std::optional<Time> before, after;
        std::set<Time> keys;
        std::set<Window> readBefore;
    };
    Keystroke keystroke_;
    int xiOpcode_ = -1;  // XInput2's major opcode; -1 without it
    void armKeystroke();  // the keystroke comes next
    void keyEvent(const XGenericEventCookie& cookie);  // any raw key event
    // Whether a read of a value by `requestor`, its request stamped `time`, is the paste's: its
    // target's, or another process's of its app that answers the keystroke (see above).
    bool readForPaste(Window requestor, Time time);
    bool isWatcher(Window requestor);  // a known watcher's client, not a new one in its place
    // A value served to `requestor` under `target`: a client that is neither the paste's target nor
    // the app in front reads the clipboard of its own accord (a clipboard manager, a watcher).
    void noteWatcher(Window requestor, Atom target);
    std::optional<long> clientPid(Window resource);  // by X-Resource; nothing when not known
    // A value `requestor`'s client has had whole: its direct answer, or the last piece of its transfer.
    void readWhole(Window requestor, const Bytes& bytes);
    void forgetReads();  // our contents changed: what was read of the last ones no longer counts
    Target target_;
    bool clientIds_ = false;  // the X-Resource extension answers client ids (1.2 and later)
    // The values each client (by resource-id base) has had whole since our last change of contents.
    std::unordered_map<Window, std::set<Bytes>> readWhole_;
    std::shared_ptr<std::atomic<bool>> targetGone_ = std::make_shared<std::atomic<bool>>(false);
    // The clients (by resource-id base) that have read our contents of their own accord: the window
    // each last read with and the process it runs in (a client such as xclip reads once and ends,
    // and the server gives its base to the next client), and the targets it read.
    struct Watcher {
        Window window = None;
        std::optional<long> pid;
        std::set<Atom> targets;
    };
    std::map<Window, Watcher> watchers_;
    // Whether the watcher is still the client that read (its window there, in the same process).
    bool watcherThere(const Watcher& watcher);
    void forgetWatcher(Window window);  // the watcher that read with `window`: it is gone
    // At quit without a clipboard manager, the watchers that have not read what we hold now: the
    // event thread takes each out as it reads a value whole, the waiting one waits until none is left.
    struct WatcherWait {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<Window> pending;  // guarded by mutex
        bool any = false;          // a watcher is there (set before the wait)
        bool cannotRead = false;   // one of them reads none of the targets we hold now
        void read(Window client) {
            {
                std::lock_guard lock(mutex);
                pending.erase(client);
            }
            changed.notify_all();
        }
    };
    std::shared_ptr<WatcherWait> watcherWait_;
    // Waits (main thread) until every watcher of `wait` has read what we hold, within watcherWait;
    // `stop` leaves it managerAfterStop more. True when all of them read it.
    bool awaitWatchers(const std::shared_ptr<WatcherWait>& wait, std::stop_token stop);
};

}  // namespace talkweft::platform::linuxdesktop
