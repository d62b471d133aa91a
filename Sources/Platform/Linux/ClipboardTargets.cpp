#include "Platform/Linux/ClipboardTargets.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/Pasteboard.hpp"

namespace talkweft::platform::linuxdesktop {

namespace {

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isTextAlias(std::string_view name) {
    return name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" || name == "text/plain" || name == PASTEBOARD_PLAIN_TEXT;
}

}  // namespace

bool isMetaTarget(std::string_view name) {
    return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" || name == "DELETE" ||
           name == "INSERT_SELECTION" || name == "INSERT_PROPERTY" || name == PASSWORD_MANAGER_HINT;
}

ServedTargets calcServedTargets(const ClipboardEntryViews& entries) {
    ServedTargets targets;
    auto serve = [&](std::string_view name, std::size_t entry) {
        for (const auto& t : targets)
            if (t.first == name) return;
        targets.emplace_back(std::string(name), entry);
    };
    bool hint = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [type, bytes] = entries[i];
        if (type == PASTEBOARD_TRANSIENT || type == PASTEBOARD_AUTO_GENERATED) {
            hint = true;
        } else if (type == PASTEBOARD_PLAIN_TEXT) {
            serve("UTF8_STRING", i);
            serve(PASTEBOARD_PLAIN_TEXT, i);
            serve("text/plain", i);
            if (isAscii(bytes)) {
                serve("STRING", i);
                serve("TEXT", i);
            }
        } else {
            serve(type, i);
        }
    }
    if (hint) serve(PASSWORD_MANAGER_HINT, SERVED_HINT);
    return targets;
}

std::vector<std::uint32_t> parseTargetsReply(std::string_view bytes) {
    std::vector<std::uint32_t> atoms(bytes.size() / 4);
    if (!atoms.empty()) std::memcpy(atoms.data(), bytes.data(), atoms.size() * 4);
    return atoms;
}

std::vector<std::string> calcOfferedTypes(const std::vector<std::string>& targetNames) {
    const bool hasUtf8 = std::find(targetNames.begin(), targetNames.end(), "UTF8_STRING") != targetNames.end();
    std::vector<std::string> out;
    for (std::string name : targetNames) {
        if (name.empty() || isMetaTarget(name)) continue;
        if (name == "UTF8_STRING") name = std::string(PASTEBOARD_PLAIN_TEXT);
        else if (hasUtf8 && isTextAlias(name)) continue;
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
    return out;
}

}  // namespace talkweft::platform::linuxdesktop
