// A window's WM_CLASS value, set by any X client: both names come from the value's start, hold no
// NUL, stay within the bound together, and a value in UTF-8 gives names in UTF-8 (the cut never
// splits a character).
#include <string>

#include "FuzzInput.hpp"
#include "Platform/Linux/LinuxWorkspace.hpp"
#include "Unicode/Unicode.hpp"

using namespace talkweft::platform::linuxdesktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto input = fuzz::asText(data, size);
    // An odd first byte repeats the rest past the bound, so the cut is reached.
    std::string value;
    if (!input.empty() && (static_cast<unsigned char>(input[0]) & 1) != 0 && input.size() > 1) {
        input.remove_prefix(1);
        while (value.size() <= MAX_WINDOW_NAME_BYTES) value += input;
    } else {
        value = std::string(input);
    }
    const auto names = parseWMClass(value);
    FUZZ_CHECK(names.instance.find('\0') == std::string::npos && names.cls.find('\0') == std::string::npos);
    FUZZ_CHECK(value.compare(0, names.instance.size(), names.instance) == 0);
    if (!names.cls.empty()) {
        FUZZ_CHECK(value[names.instance.size()] == '\0');
        FUZZ_CHECK(value.compare(names.instance.size() + 1, names.cls.size(), names.cls) == 0);
        FUZZ_CHECK(names.instance.size() + 1 + names.cls.size() <= MAX_WINDOW_NAME_BYTES);
    }
    FUZZ_CHECK(names.instance.size() <= MAX_WINDOW_NAME_BYTES);
    if (unicode::isValidUTF8(value)) FUZZ_CHECK(unicode::isValidUTF8(names.instance) && unicode::isValidUTF8(names.cls));
    return 0;
}
