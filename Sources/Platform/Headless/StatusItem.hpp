// A simulated status item: tests open its menu and click its items.
#pragma once

#include <optional>

#include "Platform/StatusItem.hpp"

namespace talkweft::platform::headless {

class StatusItem : public platform::StatusItem {
public:
    void setIcon(const std::string& symbol, const std::string& accessibilityDescription) override;
    void setMenuBuilder(std::function<std::vector<MenuItem>()> build) override;

    // Opens the menu: runs the builder and keeps its items; empty without a builder.
    std::vector<MenuItem> open();
    // The titles of the items of the last open() (separators as "-").
    std::vector<std::string> titles() const;
    // Clicks the enabled item of the last open() with this title; false when there is none.
    bool click(const std::string& title);

    std::string symbol;
    std::string accessibilityDescription;
    int iconSets = 0;  // calls of setIcon

private:
    std::function<std::vector<MenuItem>()> build_;
    std::vector<MenuItem> items_;
};

}  // namespace talkweft::platform::headless
