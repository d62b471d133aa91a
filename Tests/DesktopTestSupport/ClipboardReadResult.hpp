// What one ClipboardReader process (ClipboardReader.cpp) read, as the one line it leaves in a result
// file of its own, and the strict reading of that line by a test. Shared by the reader and the tests
// so that both sides hold one format. Plain functions without state: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>

namespace desktoptest {

// FNV-1a, 64 bits, over `size` bytes from `data`, continuing from `hash` (start with
// FNV1A64_START): a digest of a value read in pieces, without holding it.
inline constexpr std::uint64_t FNV1A64_START = 0xcbf29ce484222325ull;
inline std::uint64_t fnv1a64(std::uint64_t hash, const void* data, std::size_t size) {
    const auto* byte = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ byte[i]) * 0x100000001b3ull;
    return hash;
}

struct ClipboardRead {
    bool ended = false;  // the value was read to its end (else `failure` says where it stopped)
    std::size_t bytes = 0;
    std::uint64_t digest = FNV1A64_START;  // fnv1a64 of the bytes read
    std::string failure;  // one line, without line breaks; empty when `ended`

    bool operator==(const ClipboardRead&) const = default;
};

// The result file's line: "read bytes=N fnv1a64=HEX16\n", or "failed bytes=N reason=TEXT\n"
// (line breaks in the reason become spaces).
inline std::string formatClipboardRead(const ClipboardRead& read) {
    if (read.ended) {
        char digest[17];
        std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(read.digest));
        return "read bytes=" + std::to_string(read.bytes) + " fnv1a64=" + digest + "\n";
    }
    std::string reason = read.failure;
    for (char& c : reason)
        if (c == '\n' || c == '\r') c = ' ';
    return "failed bytes=" + std::to_string(read.bytes) + " reason=" + reason + "\n";
}

// A result file's whole content as one of the two lines above, or nothing when it is anything else
// (empty, cut short, more than one line, another form). A failure keeps its byte count and reason.
inline std::optional<ClipboardRead> parseClipboardRead(const std::string& content) {
    static const std::regex readLine("read bytes=([0-9]{1,19}) fnv1a64=([0-9a-f]{16})\n");
    static const std::regex failedLine("failed bytes=([0-9]{1,19}) reason=([^\n]*)\n");
    std::smatch m;
    ClipboardRead read;
    if (std::regex_match(content, m, readLine)) {
        read.ended = true;
        read.bytes = std::stoull(m[1].str());
        read.digest = std::stoull(m[2].str(), nullptr, 16);
        return read;
    }
    if (std::regex_match(content, m, failedLine)) {
        read.bytes = std::stoull(m[1].str());
        read.failure = m[2].str();
        return read;
    }
    return std::nullopt;
}

}  // namespace desktoptest
