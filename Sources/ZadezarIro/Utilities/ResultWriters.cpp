#include "ZadezarIro/Utilities/ResultWriters.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "DaroriCore/External/Hub/HubError.hpp"
#include "DaroriCore/NumberText.hpp"
#include "Files/AtomicFile.hpp"

namespace zadezariro {

namespace fs = std::filesystem;

std::string WriteResult::errorDescription() const {
    if (!error) return "";
    return darori::describeError(error);
}

namespace {
fs::path outputPath(const std::string& outputDir, const std::string& file, std::string_view extension) {
    if (file.find('/') != std::string::npos || file.find('\0') != std::string::npos)
        throw std::invalid_argument("Output name \"" + file + "\" would leave the output folder");
    return fs::absolute(fs::path(outputDir) / (file + std::string(extension)));
}

// "file://" and the path with every byte outside the unreserved set and "/" percent-encoded.
std::string fileURL(const fs::path& path) {
    static const char* HEX = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += HEX[c >> 4];
            url += HEX[c & 15];
        }
    }
    return url;
}

template <class Build>
WriteResult writeFile(const std::string& outputDir, const std::string& file, std::string_view extension, Build build) {
    try {
        const fs::path path = outputPath(outputDir, file, extension);
        // A transcript is the user's file like any other a program writes for them: a replaced file
        // keeps its mode, a new one gets what the folder's default ACL or the umask gives it (the
        // caller picks the folder).
        files::writeFileAtomically(path, build(), files::FileMode::likeUserFile());
        return WriteResult{fileURL(path), nullptr};
    } catch (...) {
        return WriteResult{std::nullopt, std::current_exception()};
    }
}

template <class Cue>
std::string cues(const TranscriptionResult& result, Cue cue) {
    std::string content;
    for (const auto& segment : result.segments()) {
        if (segment.words && !segment.words->empty()) {
            for (const auto& word : *segment.words) content += cue(word.start, word.end, word.word);
        } else {
            content += cue(segment.start, segment.end, segment.text);
        }
    }
    return content;
}
}  // namespace

std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours, std::string_view decimalMarker) {
    // Negative and NaN times show as 0 (the fields below would come out negative).
    if (std::isnan(seconds) || seconds < 0) seconds = 0;
    // Single precision throughout, each field truncated toward zero.
    const float hourCount = seconds / 3600.0f;
    if (!(hourCount < 0x1p63f))
        throw std::out_of_range("The time " + darori::floatDescription(seconds) + " s has too many hours to be written");
    const auto hours = static_cast<long long>(hourCount);
    const auto minutes = static_cast<long long>(std::fmod(seconds, 3600.0f) / 60.0f);
    const auto secs = static_cast<long long>(std::fmod(seconds, 60.0f));
    const auto milliseconds = static_cast<long long>((seconds - std::floor(seconds)) * 1000.0f);
    char buffer[96];
    if (alwaysIncludeHours || hours > 0)
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", hours, minutes, secs);
    else
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", minutes, secs);
    char millis[8];
    std::snprintf(millis, sizeof millis, "%03lld", milliseconds);
    return std::string(buffer) + std::string(decimalMarker) + millis;
}

std::string ResultWriting::formatSegment(long long index, float start, float end, std::string_view text) {
    return std::to_string(index) + "\n" + formatTime(start, true, ",") + " --> " + formatTime(end, true, ",") + "\n" +
           std::string(text) + "\n\n";
}

std::string ResultWriting::formatTiming(float start, float end, std::string_view text) {
    return formatTime(start, false, ".") + " --> " + formatTime(end, false, ".") + "\n" + std::string(text) + "\n\n";
}

WriteResult WriteJSON::write(const TranscriptionResult& result, const std::string& file, const std::optional<Json>&) {
    return writeFile(outputDir_, file, ".json", [&] { return result.toJSON().dump(2); });
}

WriteResult WriteSRT::write(const TranscriptionResult& result, const std::string& file, const std::optional<Json>&) {
    return writeFile(outputDir_, file, ".srt", [&] {
        long long index = 1;
        return cues(result, [&](float start, float end, const std::string& text) { return formatSegment(index++, start, end, text); });
    });
}

WriteResult WriteVTT::write(const TranscriptionResult& result, const std::string& file, const std::optional<Json>&) {
    return writeFile(outputDir_, file, ".vtt", [&] { return "WEBVTT\n\n" + cues(result, formatTiming); });
}

}  // namespace zadezariro
