// A URL command as the running instance reads it: its components, query items and delay.
#include <cmath>

#include "FuzzInput.hpp"
#include "Talkweft/AppDelegate.hpp"
#include "TalkweftCore/URLComponents.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(fuzz::asText(data, size));
    const auto components = talkweft::parseURLComponents(url);
    const auto items = talkweft::calcQueryItems(url);
    if (items) {
        for (const auto& [name, value] : *items) {
            const double delay = talkweft::calcURLDelay(value);
            FUZZ_CHECK(delay >= 0 && std::isfinite(delay));
            // Only a decimal number waits: no hexadecimal, no names, no blanks.
            FUZZ_CHECK(delay == 0 || value.find_first_not_of("0123456789+-.eE") == std::string::npos);
        }
    }
    const double delay = talkweft::calcURLDelay(url);
    FUZZ_CHECK(delay >= 0 && std::isfinite(delay));
    return 0;
}
