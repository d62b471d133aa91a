// A pending history record's file as the history store reads it back (written by this program or
// another, cut short or damaged on disk, or put there by someone else): reading it from a file
// either gives the record or throws DecodingError, whatever the bytes, and what decodes survives
// its own encoding unchanged. Its name is checked by the same rules a folder's listing uses.
#include "FuzzInput.hpp"
#include "TalkweftCore/HistoryPending.hpp"

using talkweft::DecodingError;
using talkweft::PendingRecord;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto bytes = fuzz::asText(data, size);
    if (talkweft::isPendingRecordName(bytes)) FUZZ_CHECK(bytes.size() == 20 + 1 + 10 + 6 && bytes.find('/') == std::string_view::npos);
    try {
        const PendingRecord record = PendingRecord::decode(bytes);
        const PendingRecord again = PendingRecord::decode(record.encode());
        FUZZ_CHECK(again == record);
        FUZZ_CHECK(again.encode() == record.encode());
    } catch (const DecodingError&) {
    }
    // The same bytes as a file: read whole or refused, never more than the file.
    const std::string file = fuzz::writeScratchFile(data, size, "pending-record");
    if (!file.empty()) {
        try {
            if (const auto read = talkweft::readPendingRecord(file)) FUZZ_CHECK(*read == PendingRecord::decode(bytes));
        } catch (const DecodingError&) {
        }
    }
    return 0;
}
