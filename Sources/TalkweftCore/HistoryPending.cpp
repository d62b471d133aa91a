#include "TalkweftCore/HistoryPending.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "Files/AtomicFile.hpp"
#include "TalkweftCore/History.hpp"
#include "TalkweftCore/HistoryFolder.hpp"

namespace fs = std::filesystem;

namespace talkweft {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view FORMAT = "talkweft pending history entry";
constexpr std::int64_t VERSION = 1;
constexpr std::string_view NAME_SUFFIX = ".entry";
constexpr std::size_t TIME_DIGITS = 20;
constexpr std::size_t PID_DIGITS = 10;

std::string_view takeText(std::string_view& rest, const std::optional<std::int64_t>& size) {
    const auto n = static_cast<std::size_t>(*size);
    const std::string_view text = rest.substr(0, n);
    rest.remove_prefix(n);
    return text;
}

// A text's size in the header: absent (null or missing) or a count of bytes.
std::optional<std::int64_t> textSize(const Json& header, std::string_view key) {
    const auto it = header.find(key);
    if (it == header.end() || it->is_null()) return std::nullopt;
    const std::int64_t size = jsoncoding::int64Value(*it);
    if (size < 0) throw DecodingError("key \"" + std::string(key) + "\": a negative size");
    return size;
}

Json progressToJSON(const PendingProgress& p) {
    Json j;
    j["logSize"] = p.logSize;
    j["editCount"] = p.editCount;
    j["observe"] = p.observe ? Json(*p.observe) : Json(nullptr);
    j["head"] = p.head;
    return j;
}

PendingProgress progressFromJSON(const Json& j) {
    using namespace jsoncoding;
    requireObject(j, "progress");
    PendingProgress p;
    p.logSize = requireInt64(j, "logSize");
    p.editCount = requireInt64(j, "editCount");
    if (p.logSize < 0) throw DecodingError("progress: a negative log size");
    p.observe = optionalString(j, "observe");
    if (p.observe && *p.observe != OBSERVE_INITIAL && *p.observe != OBSERVE_CHANGED)
        throw DecodingError("progress: an unknown observe message");
    // It is handed to git: only a commit's full name, never an option or a revision expression.
    p.head = requireString(j, "head");
    if (!p.head.empty() && !isCommitName(p.head))
        throw DecodingError("progress: \"head\" is not a commit name");
    return p;
}

}  // namespace

std::string PendingRecord::encode() const {
    Json header;
    header["format"] = FORMAT;
    header["version"] = VERSION;
    header["key"] = key.toJSON();
    AppContext shown = context;
    shown.fieldText.reset();
    shown.selectedText.reset();
    header["context"] = shown.toJSON(DateCoding::iso8601);
    header["entry"] = entry.toJSON();
    header["before"] = before ? Json(before->size()) : Json(nullptr);
    header["after"] = after ? Json(after->size()) : Json(nullptr);
    if (progress) header["progress"] = progressToJSON(*progress);
    // Compact JSON escapes every control character: the header is one line.
    std::string bytes = header.dump(-1, ' ', false, Json::error_handler_t::replace);
    bytes += '\n';
    if (before) bytes += *before;
    if (after) bytes += *after;
    return bytes;
}

PendingRecord PendingRecord::decode(std::string_view bytes) {
    using namespace jsoncoding;
    if (bytes.size() > MAX_PENDING_RECORD_BYTES) throw DecodingError("larger than a pending record can be");
    const std::size_t lineEnd = bytes.find('\n');
    if (lineEnd == std::string_view::npos) throw DecodingError("no header line");
    const Json header = parse(bytes.substr(0, lineEnd));
    requireObject(header, "pending record");
    if (requireString(header, "format") != FORMAT) throw DecodingError("not a pending history entry");
    if (requireInt64(header, "version") != VERSION) throw DecodingError("a version this program does not read");
    PendingRecord r;
    r.key = ContextKey::fromJSON(require(header, "key"));
    r.context = AppContext::fromJSON(require(header, "context"), DateCoding::iso8601);
    r.context.fieldText.reset();
    r.context.selectedText.reset();
    r.entry = HistoryEntry::fromJSON(require(header, "entry"));
    const auto beforeSize = textSize(header, "before");
    const auto afterSize = textSize(header, "after");
    std::string_view rest = bytes.substr(lineEnd + 1);
    const auto sizeOf = [](const std::optional<std::int64_t>& size) { return static_cast<std::uint64_t>(size.value_or(0)); };
    if (sizeOf(beforeSize) > rest.size() || sizeOf(afterSize) != rest.size() - sizeOf(beforeSize))
        throw DecodingError("the texts' sizes do not match the file");
    if (beforeSize) r.before = std::string(takeText(rest, beforeSize));
    if (afterSize) r.after = std::string(takeText(rest, afterSize));
    if (const auto it = header.find("progress"); it != header.end() && !it->is_null()) r.progress = progressFromJSON(*it);
    if (r.progress && r.progress->observe && !r.before) throw DecodingError("progress: an observe commit without the text it observes");
    return r;
}

bool isCommitName(std::string_view text) {
    return (text.size() == 40 || text.size() == 64) &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string makePendingRecordName(std::uint64_t after) {
    // Nanoseconds since 1970, never the same or earlier twice in this process.
    static std::atomic<std::uint64_t> last{0};
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::uint64_t previous = last.load();
    std::uint64_t taken = 0;
    do {
        taken = std::max({now, previous + 1, after + 1});
    } while (!last.compare_exchange_weak(previous, taken));
    char name[64];
    std::snprintf(name, sizeof name, "%020llu-%010lld%s", static_cast<unsigned long long>(taken),
                  static_cast<long long>(::getpid()), std::string(NAME_SUFFIX).c_str());
    return name;
}

bool isPendingRecordName(std::string_view name) {
    const auto digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return name.size() == TIME_DIGITS + 1 + PID_DIGITS + NAME_SUFFIX.size() && digits(name.substr(0, TIME_DIGITS)) &&
           name[TIME_DIGITS] == '-' && digits(name.substr(TIME_DIGITS + 1, PID_DIGITS)) &&
           name.substr(TIME_DIGITS + 1 + PID_DIGITS) == NAME_SUFFIX;
}

std::optional<PendingRecord> readPendingRecord(const fs::path& file) {
    // Not following a link, and never waiting on a FIFO or a device: only a regular file is read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw DecodingError(std::string("cannot be opened: ") + std::generic_category().message(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw DecodingError(std::string("cannot be read: ") + std::generic_category().message(errno));
    if (!S_ISREG(st.st_mode)) throw DecodingError("not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > MAX_PENDING_RECORD_BYTES) throw DecodingError("larger than a pending record can be");
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw DecodingError(std::string("cannot be read: ") + std::generic_category().message(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return PendingRecord::decode(bytes);
}

namespace {

// The record's bytes, refused when they are more than a record may be.
std::string encodeBounded(const PendingRecord& record) {
    std::string bytes = record.encode();
    if (bytes.size() > MAX_PENDING_RECORD_BYTES)
        throw HistoryError("the entry with its field texts (" + std::to_string(bytes.size()) + " bytes) is too large to keep in the history");
    return bytes;
}

// The time in the latest name of a pending record in `folder` (0 when it holds none).
std::uint64_t latestPendingTime(const fs::path& folder) {
    std::uint64_t latest = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::uint64_t time = 0;
        // A time past what 64 bits hold (a damaged name) is not compared: such a name sorts last anyway.
        if (isPendingRecordName(name) && std::from_chars(name.data(), name.data() + TIME_DIGITS, time).ec == std::errc())
            latest = std::max(latest, time);
    }
    return latest;
}

}  // namespace

void writePendingRecord(const fs::path& file, const PendingRecord& record) {
    files::writeFileAtomically(file, encodeBounded(record), files::FileMode::exactly(files::PRIVATE_FILE_MODE));
    files::syncFolder(file.parent_path());
}

fs::path storePendingRecord(const fs::path& dir, const PendingRecord& record, std::stop_token stop) {
    const std::string bytes = encodeBounded(record);
    const fs::path folder = dir / PENDING_FOLDER;
    fs::path file;
    // The highest folder missing before the write: every folder made below it is synced into its parent.
    fs::path firstMade;
    for (int attempt = 1;; ++attempt) {
        std::error_code ec;
        for (fs::path at = folder; at.has_relative_path() && !fs::exists(at, ec) && !ec; at = at.parent_path()) firstMade = at;
        try {
            files::createPrivateFolders(folder);
            // Written whole first, then named as it lands, after every record in the folder: the
            // records are committed in the order of their names, which is the order they landed.
            files::StagedFile staged(folder, bytes, files::FileMode::exactly(files::PRIVATE_FILE_MODE));
            landInPendingFolder(folder, stop, HISTORY_LOCK_WAIT, [&] {
                file = folder / makePendingRecordName(latestPendingTime(folder));
                staged.moveTo(file);
            });
            break;
        } catch (const fs::filesystem_error& e) {
            // A folder on the way went between its making and the write (a commit that tidied the
            // pending folder away, a clear of the context): made again, a few times.
            if (e.code() != std::errc::no_such_file_or_directory || attempt == 5) throw;
        }
    }
    try {
        files::syncFolder(folder);
        if (!firstMade.empty()) {
            for (fs::path at = folder.parent_path(); !at.empty(); at = at.parent_path()) {
                files::syncFolder(at);
                if (at == firstMade.parent_path() || at == at.root_path()) break;
            }
        }
    } catch (const fs::filesystem_error& e) {
        // Gone already: another write committed the record and tidied the folder away (or the
        // context was cleared). Written again, it would be committed twice.
        if (e.code() != std::errc::no_such_file_or_directory) throw;
    }
    return file;
}

}  // namespace talkweft
