// The simulated pasteboard: items of (type, bytes) entries; an entry may be unreadable (its owner
// fails to deliver the data), as happens with lazily provided clipboard data.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Pasteboard.hpp"

namespace talkweft::platform::headless {

class HeadlessPasteboard : public platform::Pasteboard {
public:
    // (type, bytes) pairs; absent bytes cannot be read.
    using Item = std::vector<std::pair<std::string, std::optional<std::string>>>;

    std::size_t itemCount() override { return items_.size(); }
    std::vector<std::string> types(std::size_t index) override;
    std::optional<std::string> data(std::size_t index, std::string_view type) override;
    void clear() override;
    bool writeItems(std::vector<PasteboardItem> items) override;
    PasteboardSave save(std::stop_token stop = {}) override;
    bool ownsContents() override { return owned_; }
    bool servesText(const std::string& text) override { return owned_ || plainText() == text; }
    bool contentsFetched() override { return reportsFetched; }
    bool targetGone() override { return reportsTargetGone; }

    // Test side: the whole content, replaced or read directly.
    void setItems(std::vector<Item> items) { items_ = std::move(items); }
    const std::vector<Item>& items() const { return items_; }
    // The plain text of the first item that has one.
    std::optional<std::string> plainText() const;
    // Number of clear() and writeItems() calls and takeovers so far.
    std::uint64_t changeCount() override { return changes_; }
    // true: writeItems refuses.
    bool refuseWrites = false;
    // Set: another app puts these items on the pasteboard as the next write arrives, which fails.
    std::optional<std::vector<Item>> takenOnWrite;
    // What contentsFetched() says (false: as if no app read what was written).
    bool reportsFetched = true;
    // What targetGone() says (true: as if the target's window closed).
    bool reportsTargetGone = false;
    // false: a save holds only part of the contents (as when they are more than a save may hold).
    bool savesWhole = true;
    // Called at the end of each save, before it returns: another app may copy while a save reads.
    std::function<void()> duringSave;
    // Another app puts `items` on the pasteboard: what was written last is no longer there.
    void takeOver(std::vector<Item> items) {
        items_ = std::move(items);
        owned_ = false;
        ++changes_;
    }

private:
    std::vector<Item> items_;
    std::uint64_t changes_ = 0;
    bool owned_ = true;
};

}  // namespace talkweft::platform::headless
