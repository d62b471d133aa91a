#include "Platform/Linux/X11Pasteboard.hpp"

#include "Platform/Linux/ClipboardTargets.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <set>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace talkweft::platform::linuxdesktop {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A TARGETS reply may list a million targets (4 MiB); a longer one is not read.
constexpr std::size_t TARGETS_BYTES = std::size_t{4} << 20;
// The chunks of an incremental transfer we serve.
constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;
// The incremental transfers served at once, to one reader's window, to one client (all its windows)
// and in all. A real reader asks for one value at a time; beyond these a request is refused, as a
// busy owner does, so that a client asking without end cannot make each request cost more than the
// last, and one client holds at most a quarter of the total: the rest stays for other readers.
constexpr std::size_t MAX_TRANSFERS_PER_READER = 64;
constexpr std::size_t MAX_TRANSFERS_PER_CLIENT = 256;
constexpr std::size_t MAX_TRANSFERS = 1024;

// Reads a property (32-bit items as 4 bytes each) of at most `limit` bytes: nothing and tooLarge
// when it holds more, nothing when it is missing or cannot be read. The server is asked for no
// more than one byte past the limit.
std::optional<std::string> readProperty(Display* d, Window w, Atom property, std::size_t limit, Atom* typeOut, bool* tooLarge) {
    auto bytes = readBytes(d, w, property, typeOut, limit + 1);
    if (bytes && bytes->size() > limit) {
        *tooLarge = true;
        return std::nullopt;
    }
    return bytes;
}

// The names of atoms, in one round trip; an unknown atom has an empty name.
std::vector<std::string> atomNames(Display* d, const std::vector<Atom>& atoms) {
    std::vector<std::string> out(atoms.size());
    if (atoms.empty()) return out;
    std::vector<Atom> list = atoms;
    std::vector<char*> names(list.size(), nullptr);
    ErrorTrap trap(d);
    XGetAtomNames(d, list.data(), static_cast<int>(list.size()), names.data());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == nullptr) continue;
        out[i] = names[i];
        XFree(names[i]);
    }
    return out;
}

std::string mebibytes(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// How a wait on another client ended.
enum class Waited { ready, stalled, outOfTime, lost };

// Waits for `future` while the other client shows progress: each wait is for its next sign
// (`progress`, a steady-clock count another thread stamps), at most `step`, and all of them end at
// `deadline`. The end of the X server ends it at once: nothing can come any more.
template <class T>
Waited awaitProgress(std::future<T>& future, const std::atomic<Clock::rep>& progress, milliseconds step, Clock::time_point deadline,
                     const XEventThread& events) {
    for (;;) {
        const Clock::time_point last{Clock::duration(progress.load())};
        const auto until = std::min(deadline, last + step);
        if (future.wait_until(std::min(until, Clock::now() + LOST_CONNECTION_CHECK)) == std::future_status::ready) return Waited::ready;
        if (events.lost()) return Waited::lost;
        const auto now = Clock::now();
        if (now < until) continue;
        if (Clock::time_point{Clock::duration(progress.load())} == last && now >= last + step) return Waited::stalled;
        if (now >= deadline) return Waited::outOfTime;
    }
}

}  // namespace

struct X11Pasteboard::Conversion {
    Atom target = None;
    Atom property = None;
    std::size_t limit = 0;
    bool incr = false;
    std::string data;
    std::promise<Read> result;
    // When the owner last showed progress (the request, then each piece of an incremental
    // transfer): the reader waits for the next one, not for the whole value. Written by the event
    // thread, read by the waiting one.
    std::atomic<Clock::rep> progress{Clock::now().time_since_epoch().count()};
    void moved() { progress.store(Clock::now().time_since_epoch().count()); }
    // The first outcome counts: the event thread's, a timeout's or the reader's stop (which comes
    // on whichever thread asks for it).
    void finish(Read value) {
        std::lock_guard lock(finishing);
        if (done) return;
        done = true;
        result.set_value(std::move(value));
    }

private:
    std::mutex finishing;
    bool done = false;  // guarded by finishing
};

X11Pasteboard::X11Pasteboard(XEventThread& events, X11PasteboardLimits limits) : events_(events), limits_(limits) {
    events_.call([this] {
        Display* d = events_.display();
        clipboard_ = XInternAtom(d, "CLIPBOARD", False);
        targets_ = XInternAtom(d, "TARGETS", False);
        timestamp_ = XInternAtom(d, "TIMESTAMP", False);
        multiple_ = XInternAtom(d, "MULTIPLE", False);
        incr_ = XInternAtom(d, "INCR", False);
        utf8_ = XInternAtom(d, "UTF8_STRING", False);
        timeProperty_ = XInternAtom(d, "TALKWEFT_TIME", False);
        manager_ = XInternAtom(d, "CLIPBOARD_MANAGER", False);
        saveTargets_ = XInternAtom(d, "SAVE_TARGETS", False);
        saveProperty_ = XInternAtom(d, "TALKWEFT_SAVE_TARGETS", False);
        wmProtocols_ = XInternAtom(d, "WM_PROTOCOLS", False);
        wmPing_ = XInternAtom(d, "_NET_WM_PING", False);
        for (std::size_t i = 0; i < properties_.size(); ++i)
            properties_[i] = XInternAtom(d, ("TALKWEFT_SELECTION_" + std::to_string(i)).c_str(), False);
        const long units = XExtendedMaxRequestSize(d) > 0 ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
        maxDirect_ = static_cast<std::size_t>(std::max(units * 4 - 1024, 4096L));
        // The server gives each client's resources (its windows) one base: the bits outside the mask.
        clientMask_ = ~static_cast<Window>(xcb_get_setup(XGetXCBConnection(d))->resource_id_mask);
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        window_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask, &attrs);
        // Every change of the clipboard's owner, for changeCount().
        int fixesError = 0, major = 2, minor = 0;
        if (XFixesQueryExtension(d, &fixesEvent_, &fixesError) && XFixesQueryVersion(d, &major, &minor)) {
            XFixesSelectSelectionInput(d, window_, clipboard_,
                                       XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
        } else {
            fixesEvent_ = -1;
        }
        // The times of the paste keystroke's key events: every key's raw event, as the keyboard's.
        xiOpcode_ = selectRawKeys(d);
        // Which process a reading client runs in (client ids came with X-Resource 1.2).
        int resEvent = 0, resError = 0, resMajor = 0, resMinor = 0;
        clientIds_ = XResQueryExtension(d, &resEvent, &resError) && XResQueryVersion(d, &resMajor, &resMinor) &&
                     (resMajor > 1 || (resMajor == 1 && resMinor >= 2));
        handler_ = events_.addHandler([this](XEvent& e) { onEvent(e); });
        // Stalled readers are dropped whether or not events come.
        stallTimer_ = events_.addTimer(std::max(limits_.servingStall / 2, milliseconds(1)), [this] { dropStalledTransfers(); });
    });
}

X11Pasteboard::~X11Pasteboard() {
    events_.call([this] {
        events_.removeHandler(handler_);
        events_.removeTimer(stallTimer_);
        if (conversion_) conversion_->finish({});
        if (handover_) handover_->finish(Handover::End::gone);
        while (!transfers_.empty()) endTransfer(transfers_.begin()->first);  // by copy: the erase frees the key
        // Our masks on other clients' windows go back to what they were before we needed them.
        target_.watched = false;
        readers_.clear();
        pinged_.clear();
        watchers_.clear();
        while (!maskBefore_.empty()) updateWatch(maskBefore_.begin()->first);
        if (events_.lost()) return;
        XDestroyWindow(events_.display(), window_);
        XFlush(events_.display());
    });
}

void X11Pasteboard::onEvent(XEvent& event) {
    if (isOwnerNotice(event)) {
        ++changes_;
        return;
    }
    switch (event.type) {
        case GenericEvent:
            keyEvent(event.xcookie);
            break;
        case ClientMessage: {
            // A window's answer to a ping (the values are 32 bits, sign-extended in a long).
            const auto& m = event.xclient;
            const auto low = [](long v) { return static_cast<unsigned long>(v) & 0xffffffffUL; };
            if (m.window != DefaultRootWindow(events_.display()) || m.message_type != wmProtocols_ || m.format != 32 ||
                low(m.data.l[0]) != wmPing_)
                break;
            const Window from = low(m.data.l[2]);
            if (ping_.sent && !ping_.answered && from == ping_.window && low(m.data.l[1]) == (ping_.stamp & 0xffffffffUL)) {
                ping_.answered = true;
                rememberPinged(from, true);
            } else if (pinged_.contains(from)) {
                // A window that answers, however late, is waited for again.
                rememberPinged(from, true);
            }
            break;
        }
        case SelectionClear: {
            // The notice may have been read after we took the clipboard again, or be sent by
            // another client: the server says whether we lost it.
            const auto& c = event.xselectionclear;
            if (c.window == window_ && c.selection == clipboard_ && served_ && XGetSelectionOwner(events_.display(), clipboard_) != window_)
                served_.reset();
            break;
        }
        case SelectionRequest:
            if (event.xselectionrequest.owner == window_) {
                managerMoved(event.xselectionrequest.requestor);
                answer(event.xselectionrequest);
            }
            break;
        case SelectionNotify: {
            const auto& n = event.xselection;
            if (handover_ && n.requestor == window_ && n.selection == manager_ && n.target == saveTargets_) {
                handover_->finish(n.property != None ? Handover::End::taken : Handover::End::refused);
                handover_.reset();
                break;
            }
            onConversionEvent(event);
            break;
        }
        case PropertyNotify: {
            const auto& p = event.xproperty;
            if (p.window == window_) {
                onConversionEvent(event);
            } else if (p.state == PropertyDelete) {
                // A reader took the last chunk: the next one follows.
                const TransferKey key{p.window, p.atom};
                if (auto it = transfers_.find(key); it != transfers_.end()) {
                    managerMoved(p.window, true);
                    sendChunk(key, it->second);
                }
            }
            break;
        }
        case DestroyNotify:
            if (auto ahead = destroyedAhead_.find(event.xdestroywindow.window); ahead != destroyedAhead_.end()) {
                if (--ahead->second == 0) destroyedAhead_.erase(ahead);
                break;
            }
            destroyed(event.xdestroywindow.window);
            break;
        default:
            break;
    }
}

void X11Pasteboard::destroyed(Window window) {
    endTransfersTo(window);
    if (window == target_.window && target_.window != None) {
        // The paste's target is gone: what it has not read by now it never reads.
        target_.watched = false;
        if (!fetched_->load()) targetGone_->store(true);
    }
    forgetPinged(window, false);
    std::erase_if(watchers_, [&](const auto& entry) { return entry.second.window == window; });
    forgetWatch(window);
}

void X11Pasteboard::onConversionEvent(XEvent& event) {
    Display* d = events_.display();
    if (!conversion_) return;
    if (event.type == SelectionNotify) {
        const auto& n = event.xselection;
        if (n.requestor != window_ || n.target != conversion_->target || conversion_->incr) return;
        if (n.property == None) {
            conversion_->finish({});
            conversion_.reset();
            return;
        }
        if (n.property != conversion_->property) return;  // the answer to an abandoned request
        Atom type = None;
        bool tooLarge = false;
        auto bytes = readProperty(d, window_, conversion_->property, conversion_->limit, &type, &tooLarge);
        if (bytes && type == incr_) {
            // Chunks follow as property changes, each after we delete the last. The size the owner
            // announces is a lower bound: room for it, within what the conversion may hold.
            conversion_->incr = true;
            conversion_->moved();
            if (bytes->size() >= 4) {
                std::uint32_t announced = 0;
                std::memcpy(&announced, bytes->data(), 4);
                conversion_->data.reserve(std::min<std::size_t>(announced, conversion_->limit));
            }
            XDeleteProperty(d, window_, conversion_->property);
            return;
        }
        XDeleteProperty(d, window_, conversion_->property);
        conversion_->finish({std::move(bytes), tooLarge});
        conversion_.reset();
        return;
    }
    const auto& p = event.xproperty;
    if (p.atom != conversion_->property || p.state != PropertyNewValue || !conversion_->incr) return;
    bool tooLarge = false;
    auto chunk = readProperty(d, window_, conversion_->property, conversion_->limit - conversion_->data.size(), nullptr, &tooLarge);
    if (!chunk) {
        // Too large: the property is left as it is, so the owner sends no more.
        if (!tooLarge) XDeleteProperty(d, window_, conversion_->property);
        conversion_->finish({std::nullopt, tooLarge});
        conversion_.reset();
        return;
    }
    XDeleteProperty(d, window_, conversion_->property);
    if (chunk->empty()) {
        std::string data = std::move(conversion_->data);
        if (data.capacity() - data.size() > data.size()) data.shrink_to_fit();  // announced far more than it sent
        conversion_->finish({std::move(data), false});
        conversion_.reset();
    } else {
        conversion_->data += *chunk;
        conversion_->moved();
    }
}

void X11Pasteboard::answer(const XSelectionRequestEvent& request) {
    Display* d = events_.display();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property == None ? request.target : request.property;  // old clients
    ErrorTrap trap(d);
    // A value set at once replaces any incremental transfer on the same property, which ends.
    const auto direct = [&](Atom type, int format, const void* data, std::size_t count) {
        endTransfer({request.requestor, property});
        XChangeProperty(d, request.requestor, property, type, format, PropModeReplace, static_cast<const unsigned char*>(data),
                        static_cast<int>(count));
        reply.property = property;
    };
    // Our own window as the requestor would have us write into our own properties: refused, so that
    // a read of ours (the request came from us or in our name) ends at once.
    if (served_ && request.selection == clipboard_ && request.requestor != window_) {
        if (request.target == targets_) {
            std::vector<Atom> atoms = {targets_, timestamp_};
            for (const auto& [atom, bytes] : served_->targets) atoms.push_back(atom);
            direct(XA_ATOM, 32, atoms.data(), atoms.size());
        } else if (request.target == timestamp_) {
            const long time = static_cast<long>(ownedSince_);
            direct(XA_INTEGER, 32, &time, 1);
        } else if (request.target != multiple_) {
            for (const auto& [atom, bytes] : served_->targets) {
                if (atom != request.target) continue;
                if (bytes->size() <= maxDirect_) {
                    direct(atom, 8, bytes->data(), bytes->size());
                    readWhole(request.requestor, bytes);
                } else if (startTransfer(request.requestor, property, atom, bytes)) {
                    reply.property = property;
                }
                if (reply.property == None) break;
                managerRead(request.requestor);
                // Only the paste's read settles it (a clipboard manager reads at every change); any
                // other client's read is of its own accord.
                if (atomName(d, atom) == PASSWORD_MANAGER_HINT || !readForPaste(request.requestor, request.time)) {
                    noteWatcher(request.requestor, atom);
                } else if (!fetched_->load()) {
                    fetched_->store(true);
                    stopWatchingTarget();
                }
                break;
            }
        }
    }
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);  // a requestor gone meanwhile only leaves an error in the trap
}

// Starts an incremental transfer: the property gets type INCR and the size, and each time the
// reader deletes it the next chunk follows, then an empty one. False when the requestor's window
// is gone or it would be one transfer too many.
bool X11Pasteboard::startTransfer(Window requestor, Atom property, Atom type, const Bytes& bytes) {
    Display* d = events_.display();
    const TransferKey key{requestor, property};
    // A new request on the same property replaces the old transfer, which stays idle since the
    // last piece its reader took: asking again is no progress.
    auto idleSince = Clock::now();
    if (auto old = transfers_.find(key); old != transfers_.end()) idleSince = old->second.lastActive;
    endTransfer(key);
    auto reader = readers_.find(requestor);
    const auto client = clients_.find(requestor & clientMask_);
    if (transfers_.size() >= MAX_TRANSFERS || (reader != readers_.end() && reader->second.transfers >= MAX_TRANSFERS_PER_READER) ||
        (client != clients_.end() && client->second >= MAX_TRANSFERS_PER_CLIENT))
        return false;
    if (reader == readers_.end()) {
        // Before the reply: the reader may delete the property as soon as it has it.
        reader = readers_.emplace(requestor, Reader{}).first;
        if (!updateWatch(requestor)) {
            readers_.erase(reader);
            updateWatch(requestor);
            return false;
        }
    }
    ++reader->second.transfers;
    ++clients_[requestor & clientMask_];
    long size = static_cast<long>(std::min<std::size_t>(bytes->size(), 0x7fffffff));
    XChangeProperty(d, requestor, property, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
    transfers_.emplace(key, Transfer{type, bytes, 0, idleSince});
    return true;
}

void X11Pasteboard::sendChunk(TransferKey key, Transfer& transfer) {
    Display* d = events_.display();
    const std::size_t size = std::min(CHUNK_BYTES, transfer.bytes->size() - transfer.offset);
    ErrorTrap trap(d);
    XChangeProperty(d, key.requestor, key.property, transfer.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(transfer.bytes->data() + transfer.offset), static_cast<int>(size));
    XFlush(d);
    transfer.offset += size;
    transfer.lastActive = Clock::now();
    if (size > 0) return;
    // The empty chunk ends it: the reader has had the value whole.
    readWhole(key.requestor, transfer.bytes);
    endTransfer(key);
}

// Ends the transfer to a reader's window on a property, if any; once none is left there, our mask
// on the window drops what only the transfers needed.
void X11Pasteboard::endTransfer(TransferKey key) {
    if (transfers_.erase(key) == 0) return;
    forgetClientTransfers(key.requestor, 1);
    auto reader = readers_.find(key.requestor);
    if (reader == readers_.end() || --reader->second.transfers > 0) return;
    readers_.erase(reader);
    updateWatch(key.requestor);
}

long X11Pasteboard::neededEvents(Window window) const {
    long needed = 0;
    if (readers_.contains(window)) needed |= PropertyChangeMask | StructureNotifyMask;
    if ((target_.watched && target_.window == window) || pinged_.contains(window) ||
        std::any_of(watchers_.begin(), watchers_.end(), [&](const auto& entry) { return entry.second.window == window; }))
        needed |= StructureNotifyMask;
    return needed;
}

bool X11Pasteboard::updateWatch(Window window) {
    if (window == None) return false;
    const long needed = neededEvents(window);
    if (events_.lost()) {
        // Nothing can be selected any more: what is no longer needed is forgotten all the same.
        if (needed == 0) maskBefore_.erase(window);
        return false;
    }
    Display* d = events_.display();
    const auto before = maskBefore_.find(window);
    ErrorTrap trap(d);
    if (needed == 0) {
        if (before == maskBefore_.end()) return true;
        const long mask = before->second;
        maskBefore_.erase(before);
        // The root window's is never lowered: we watch it for the answers to our pings (and the
        // workspace for its properties).
        if (window != DefaultRootWindow(d)) XSelectInput(d, window, mask);
        return true;
    }
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, window, &attrs)) return false;
    if (before == maskBefore_.end()) maskBefore_.emplace(window, attrs.your_event_mask);
    const long wanted = (window == DefaultRootWindow(d) ? attrs.your_event_mask : maskBefore_.at(window)) | needed;
    if (wanted != attrs.your_event_mask) XSelectInput(d, window, wanted);
    // Still there once selected: from now on its destruction is told.
    return XGetWindowAttributes(d, window, &attrs) && !trap.failed();
}

void X11Pasteboard::forgetWatch(Window window) { maskBefore_.erase(window); }

void X11Pasteboard::endTransfersTo(Window requestor) {
    if (readers_.erase(requestor) == 0) return;
    forgetClientTransfers(requestor, std::erase_if(transfers_, [&](const auto& entry) { return entry.first.requestor == requestor; }));
}

void X11Pasteboard::forgetClientTransfers(Window requestor, std::size_t count) {
    const auto client = clients_.find(requestor & clientMask_);
    if (client == clients_.end()) return;
    client->second -= std::min(count, client->second);
    if (client->second == 0) clients_.erase(client);
}

void X11Pasteboard::dropStalledTransfers() {
    if (events_.lost()) return;
    const auto now = Clock::now();
    // Behind many busy readers the notice that one took its piece may still wait in our queue: a
    // reader whose property is gone has taken it, and its notice brings the next. The server is
    // asked about every idle reader at once (one round trip, however many there are).
    xcb_connection_t* c = XGetXCBConnection(events_.display());
    std::vector<std::pair<TransferKey, xcb_get_property_cookie_t>> idle;
    for (const auto& [key, transfer] : transfers_)
        if (now - transfer.lastActive > limits_.servingStall)
            idle.emplace_back(key, xcb_get_property(c, 0, static_cast<xcb_window_t>(key.requestor), static_cast<xcb_atom_t>(key.property),
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, 0));
    std::vector<TransferKey> stalled;
    for (const auto& [key, cookie] : idle) {
        xcb_generic_error_t* error = nullptr;
        xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, &error);
        const bool taken = reply != nullptr && reply->type == XCB_NONE;
        std::free(reply);
        std::free(error);
        if (!taken) stalled.push_back(key);
        else if (auto it = transfers_.find(key); it != transfers_.end()) it->second.lastActive = now;
    }
    for (const auto& key : stalled) endTransfer(key);
}

std::shared_ptr<const X11Pasteboard::Served> X11Pasteboard::ownedContents() {
    // Asked of the server too: another app's SelectionClear may still be on its way, and what we
    // served before is then no longer the clipboard.
    return events_.call([this]() -> std::shared_ptr<const Served> {
        if (!served_ || events_.lost() || XGetSelectionOwner(events_.display(), clipboard_) != window_) return nullptr;
        return served_;
    });
}

bool X11Pasteboard::ownsContents() { return ownedContents() != nullptr; }

bool X11Pasteboard::servesText(const std::string& text) {
    if (ownedContents()) return true;
    // No more than our text's length is needed to tell whether it is ours.
    const Read read = convert(utf8_, Clock::now() + limits_.readTimeout, text.size());
    return read.bytes && *read.bytes == text;
}

X11Pasteboard::Read X11Pasteboard::convert(Atom target, Clock::time_point deadline, std::size_t limit, std::stop_token stop) {
    // One read at a time, in turn: a read under way is never ended by another.
    {
        std::unique_lock lock(readingMutex_);
        if (!readDone_.wait_until(lock, deadline, [&] { return !reading_; })) {
            Read timedOut;
            timedOut.timedOut = true;
            return timedOut;
        }
        reading_ = true;
    }
    struct Turn {
        X11Pasteboard& self;
        ~Turn() {
            {
                std::lock_guard lock(self.readingMutex_);
                self.reading_ = false;
            }
            self.readDone_.notify_one();
        }
    } turn{*this};
    auto conversion = std::make_shared<Conversion>();
    auto future = conversion->result.get_future();
    const bool started = events_.call([&] {
        Display* d = events_.display();
        if (events_.lost() || XGetSelectionOwner(d, clipboard_) == None) return false;
        conversion->target = target;
        conversion->limit = limit;
        conversion->property = properties_[nextConversion_++ % properties_.size()];
        conversion_ = conversion;
        XDeleteProperty(d, window_, conversion->property);
        XConvertSelection(d, clipboard_, target, conversion->property, window_, CurrentTime);
        XFlush(d);
        conversion->moved();
        return true;
    });
    if (!started) return {};
    // The reader's stop ends the wait at once.
    std::stop_callback abandon(stop, [&] {
        Read abandoned;
        abandoned.abandoned = true;
        conversion->finish(std::move(abandoned));
    });
    // Each wait is for the owner's next sign of progress, and all of them end at the deadline.
    const Waited waited = awaitProgress(future, conversion->progress, limits_.readTimeout, deadline, events_);
    // The event thread forgets the conversion it finished itself; one given up (the owner did not
    // answer or stopped sending in time) or abandoned is forgotten here, so that a late answer is
    // dropped. An answer that arrived meanwhile still counts.
    if (waited == Waited::ready) {
        Read read = future.get();
        if (!read.abandoned) return read;
        events_.call([&] {
            if (conversion_ == conversion) conversion_.reset();
        });
        return read;
    }
    events_.call([&] {
        if (conversion_ == conversion) conversion_.reset();
        // Nothing more comes once the X server is gone: what was read is of no use.
        Read given;
        given.abandoned = waited == Waited::lost;
        given.timedOut = !given.abandoned;
        given.stalled = waited == Waited::stalled;
        conversion->finish(std::move(given));
    });
    return future.get();
}

std::size_t X11Pasteboard::itemCount() {
    if (auto served = ownedContents()) return served->entries.empty() ? 0 : 1;
    const bool owned = events_.call([this] { return !events_.lost() && XGetSelectionOwner(events_.display(), clipboard_) != None; });
    return owned ? 1 : 0;
}

std::vector<std::string> X11Pasteboard::types(std::size_t index) {
    std::vector<std::string> out;
    if (index != 0) return out;
    if (auto served = ownedContents()) {
        for (const auto& [type, bytes] : served->entries) out.push_back(type);
        return out;
    }
    const auto list = convert(targets_, Clock::now() + limits_.saveTime, TARGETS_BYTES);
    if (!list.bytes) return out;
    const auto items = parseTargetsReply(*list.bytes);
    const std::vector<Atom> atoms(items.begin(), items.end());
    return calcOfferedTypes(events_.call([&] { return events_.lost() ? std::vector<std::string>(atoms.size()) : atomNames(events_.display(), atoms); }));
}

std::optional<std::string> X11Pasteboard::data(std::size_t index, std::string_view type) {
    if (index != 0) return std::nullopt;
    if (auto served = ownedContents()) {
        for (const auto& [t, bytes] : served->entries)
            if (t == type) return *bytes;
        return std::nullopt;
    }
    const std::string name = type == PASTEBOARD_PLAIN_TEXT ? "UTF8_STRING" : std::string(type);
    const Atom target = events_.call([&] { return events_.lost() ? Atom{None} : XInternAtom(events_.display(), name.c_str(), False); });
    if (target == None) return std::nullopt;
    return convert(target, Clock::now() + limits_.textTime, limits_.saveBytes).bytes;
}

PasteboardSave X11Pasteboard::save(std::stop_token stop) {
    PasteboardSave out;
    if (auto served = ownedContents()) {
        if (served->entries.empty()) return out;
        PasteboardItem item;
        for (const auto& [type, bytes] : served->entries) item.entries.emplace_back(type, *bytes);
        out.items.push_back(std::move(item));
        return out;
    }
    const auto deadline = Clock::now() + limits_.saveTime;
    auto timeLeft = [&] { return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()); };
    if (!events_.call([this] { return !events_.lost() && XGetSelectionOwner(events_.display(), clipboard_) != None; })) return out;
    out.items.emplace_back();

    // Without the list nothing of the clipboard can be kept: one that is too long or does not
    // come in time makes the save not whole (an owner that refuses to list its targets has none).
    const auto list = convert(targets_, deadline, TARGETS_BYTES, stop);
    if (list.abandoned) {
        out.whole = false;
        return out;
    }
    if (list.tooLarge) {
        out.whole = false;
        out.notes.push_back("clipboard: the owner's list of targets is longer than " + mebibytes(TARGETS_BYTES) + "; it is not read");
    } else if (list.timedOut) {
        out.whole = false;
        out.notes.push_back("clipboard: the owner did not list its targets in time; the clipboard is not saved");
    }
    if (!list.bytes) return out;
    // Each target once, in the owner's order; a list far beyond any real one is cut, though the
    // plain text, when offered, is always kept.
    std::vector<Atom> atoms;
    {
        std::unordered_set<std::uint32_t> seen;
        for (const std::uint32_t atom : parseTargetsReply(*list.bytes))
            if (atom != None && seen.insert(atom).second) atoms.push_back(atom);
    }
    if (atoms.size() > limits_.saveTargets) {
        const bool text = std::find(atoms.begin() + static_cast<long>(limits_.saveTargets), atoms.end(), utf8_) != atoms.end();
        out.notes.push_back("clipboard: the owner offers " + std::to_string(atoms.size()) + " targets; only the first " +
                            std::to_string(limits_.saveTargets) + " are saved");
        atoms.resize(limits_.saveTargets);
        if (text) atoms.push_back(utf8_);
    }
    const auto names = events_.call([&] { return events_.lost() ? std::vector<std::string>(atoms.size()) : atomNames(events_.display(), atoms); });
    std::unordered_map<std::string, Atom> atomOf;
    for (std::size_t i = 0; i < atoms.size(); ++i) atomOf.emplace(names[i], atoms[i]);
    const auto types = calcOfferedTypes(names);

    // The plain text first: it matters most, and a slow or large target must not crowd it out.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < types.size(); ++i)
        if (types[i] == PASTEBOARD_PLAIN_TEXT) order.push_back(i);
    for (std::size_t i = 0; i < types.size(); ++i)
        if (types[i] != PASTEBOARD_PLAIN_TEXT) order.push_back(i);

    std::vector<std::optional<std::string>> values(types.size());
    std::size_t held = 0;
    for (std::size_t n = 0; n < order.size(); ++n) {
        const std::size_t i = order[n];
        const bool text = types[i] == PASTEBOARD_PLAIN_TEXT;
        // The plain text has a time of its own, as long as it keeps coming; the rest share what
        // is left of the save's.
        const auto end = text ? Clock::now() + limits_.textTime : deadline;
        if (!text && timeLeft() <= milliseconds(0)) {
            out.notes.push_back("clipboard: the save ran out of time; " + std::to_string(order.size() - n) + " of " +
                                std::to_string(order.size()) + " types were left out");
            break;
        }
        const Atom target = text ? utf8_ : atomOf.at(types[i]);
        Read read = convert(target, end, limits_.saveBytes - held, stop);
        if (read.abandoned) {
            out.whole = false;
            break;
        }
        if (read.tooLarge) {
            out.whole = false;
            out.notes.push_back("clipboard: the clipboard holds more than " + mebibytes(limits_.saveBytes) + "; it is not saved whole");
            break;
        }
        if (read.timedOut && text) {
            out.whole = false;
            out.notes.push_back(std::string("clipboard: the owner ") +
                                (read.stalled ? "stopped sending the clipboard's text" : "did not send the clipboard's text whole in time") +
                                "; the clipboard is not saved whole");
            break;
        }
        if (read.timedOut) out.notes.push_back("clipboard: " + types[i] + " did not come in time; it is left out");
        if (read.bytes) {
            held += read.bytes->size();
            values[i] = std::move(read.bytes);
        }
    }
    for (std::size_t i = 0; i < types.size(); ++i)
        if (values[i]) out.items[0].entries.emplace_back(types[i], std::move(*values[i]));
    return out;
}

}  // namespace talkweft::platform::linuxdesktop
