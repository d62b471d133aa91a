#include "Platform/Headless/HeadlessPasteboard.hpp"

namespace talkweft::platform::headless {

std::vector<std::string> HeadlessPasteboard::types(std::size_t index) {
    std::vector<std::string> out;
    if (index >= items_.size()) return out;
    for (const auto& [type, bytes] : items_[index]) out.push_back(type);
    return out;
}

std::optional<std::string> HeadlessPasteboard::data(std::size_t index, std::string_view type) {
    if (index >= items_.size()) return std::nullopt;
    for (const auto& [t, bytes] : items_[index]) {
        if (t == type) return bytes;
    }
    return std::nullopt;
}

void HeadlessPasteboard::clear() {
    items_.clear();
    owned_ = true;
    ++changes_;
}

bool HeadlessPasteboard::writeItems(std::vector<PasteboardItem> items) {
    if (refuseWrites) return false;
    if (takenOnWrite) {
        takeOver(std::move(*takenOnWrite));
        takenOnWrite.reset();
        return false;
    }
    for (auto& item : items) {
        Item copy;
        for (auto& [type, bytes] : item.entries) copy.emplace_back(std::move(type), std::move(bytes));
        items_.push_back(std::move(copy));
    }
    owned_ = true;
    ++changes_;
    return true;
}

PasteboardSave HeadlessPasteboard::save(std::stop_token stop) {
    PasteboardSave out = Pasteboard::save(stop);
    if (!savesWhole) {
        out.whole = false;
        out.notes.push_back("clipboard: the save was cut");
    }
    if (duringSave) duringSave();
    return out;
}

std::optional<std::string> HeadlessPasteboard::plainText() const {
    for (const auto& item : items_) {
        for (const auto& [type, bytes] : item) {
            if (type == PASTEBOARD_PLAIN_TEXT && bytes) return bytes;
        }
    }
    return std::nullopt;
}

}  // namespace talkweft::platform::headless
