// The history's pending records: an entry the store has taken but not yet committed, one file per
// entry in the hidden folder ".pending" of its context folder (kept out of every commit by the
// repository's info/exclude). A record reaches the disk first, durably, before anything that can be
// slow or cut (the repository, git, the folder's lock), so that an entry whose write is cut short
// (the program's end, a crash) is committed by the context's next write or the next start.
//
// A record's file: one line of compact JSON (the header: the context, its key, the entry, the sizes
// of the texts, and the commit's progress once it began), a line feed, then the field's text before
// the edit and after it, as they are (no escaping, any bytes). Its name sorts in the order the
// records landed in the folder: "<nanoseconds since 1970, 20 digits>-<pid, 10 digits>.entry", taken
// as the record lands (see storePendingRecord). (An earlier version took it before the record was
// written, so one of its records can have landed after a record with a later name.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "TalkweftCore/Context.hpp"
#include "TalkweftCore/HistoryEntry.hpp"

namespace talkweft {

// The folder of a context folder that holds its pending records and its lock.
inline constexpr const char* PENDING_FOLDER = ".pending";
// The largest pending record written or read; a larger file is damaged (or hostile).
inline constexpr std::size_t MAX_PENDING_RECORD_BYTES = std::size_t{256} << 20;
// The two messages of an observe commit.
inline constexpr const char* OBSERVE_INITIAL = "observe: initial field text";
inline constexpr const char* OBSERVE_CHANGED = "observe: field changed outside Talkweft";

// What the context's files and history were when the commit of a record began. It is written into
// the record before any file of the context changes, so that a commit cut at any point is finished
// exactly once: the record's line is looked for in the log from `logSize` on (a part of it cut
// short is cut back), the count is set from `editCount`, and the record's own commits on HEAD's
// chain after `head` (its observe and edit messages) tell which of them exist.
struct PendingProgress {
    std::int64_t logSize = 0;            // bytes of log.jsonl before the entry's line
    std::int64_t editCount = 0;          // the context's edit count before the entry (as stored, any value)
    std::optional<std::string> observe;  // OBSERVE_INITIAL or OBSERVE_CHANGED when an observe commit goes first
    std::string head;                    // HEAD's commit then (40 or 64 hexadecimal digits), empty when none

    bool operator==(const PendingProgress&) const = default;
};

struct PendingRecord {
    ContextKey key;
    AppContext context;  // the request's context, without its field and selected texts
    HistoryEntry entry;
    std::optional<std::string> before;  // the field's text when the request began
    std::optional<std::string> after;   // the field's text read back after the edit
    std::optional<PendingProgress> progress;

    bool operator==(const PendingRecord&) const = default;

    // The file's bytes. Strings of the header that are not valid UTF-8 are written with U+FFFD in
    // place of their broken bytes (as the log and context.json get them); the texts stay as they
    // are. Pure.
    std::string encode() const;
    // Reads the bytes of a record's file. Throws DecodingError (saying what is wrong) for anything
    // but a whole record: more than MAX_PENDING_RECORD_BYTES, no header line, a header that is not
    // this format's JSON, texts whose sizes do not add up to the rest of the file, a progress whose
    // values are out of range. Pure.
    static PendingRecord decode(std::string_view bytes);
};

// Whether `text` is a commit's full name as git writes it: 40 or 64 lower-case hexadecimal digits.
bool isCommitName(std::string_view text);

// The name of this process's next pending record, whose time is later than `after` (nanoseconds
// since 1970). Names taken in one process sort in the order they were taken (the time never goes
// back between two of them); across processes, by time. Thread-safe.
std::string makePendingRecordName(std::uint64_t after = 0);
// Whether `name` is a pending record's name (exactly the form makePendingRecordName gives).
bool isPendingRecordName(std::string_view name);

// Reads the pending record `file`: absent when no file has the name. A file that is not a whole
// record (a link, a folder, a device, larger than MAX_PENDING_RECORD_BYTES, unreadable, damaged)
// throws DecodingError saying why. Never blocks on a special file. Thread-safe.
std::optional<PendingRecord> readPendingRecord(const std::filesystem::path& file);

// Replaces the pending record `file` (in an existing folder) with `record`, durably: the file is
// written whole (files::writeFileAtomically, mode 0600), its folder synced. Throws
// std::filesystem::filesystem_error on failure, HistoryError for a record larger than
// MAX_PENDING_RECORD_BYTES. Thread-safe.
void writePendingRecord(const std::filesystem::path& file, const PendingRecord& record);

// Stores a new pending record for the context folder `dir`, durably: `dir` and its ".pending"
// folder are made (0700) when missing, and every folder made is synced into its parent. The record
// is written whole first and then, under the folder's landing lock (landInPendingFolder), given a
// name later than every record's in the folder and renamed into place, so that the names sort in
// the order the records landed, whichever program or thread stored them. Returns the record's
// file. A folder on the way removed meanwhile (a clear of the context, a commit that tidied the
// pending folder away) is made again. Once its bytes are written the record always lands: `stop`
// (and HISTORY_LOCK_WAIT) cut only the wait for another record's landing, after which it lands
// without the folder's landing lock (see landInPendingFolder). Throws as writePendingRecord does,
// and std::filesystem::filesystem_error when the folder cannot be made, locked or synced; never
// CancellationError. Thread-safe.
std::filesystem::path storePendingRecord(const std::filesystem::path& dir, const PendingRecord& record, std::stop_token stop = {});

}  // namespace talkweft
