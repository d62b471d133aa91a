// One clipboard operation in a process of its own, for the desktop tests that measure memory: it
// prints what it held and the process's peak resident size ("peak_kib=", from VmHWM).
//   ClipboardSaveProbe save        saves the clipboard (the usual limits, but a save time far above
//                                  what a test needs) and prints whole=, bytes=, entries=
//   ClipboardSaveProbe serve MIB   writes a plain text of MIB mebibytes (as a paste does) and
//                                  prints served=
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Platform/Linux/X11Pasteboard.hpp"
#include "Platform/Linux/XConnection.hpp"

namespace lx = talkweft::platform::linuxdesktop;
namespace pf = talkweft::platform;

namespace {

long long peakKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    if (argc < 2 || display == nullptr) {
        std::fprintf(stderr, "usage: ClipboardSaveProbe save | serve MIB (with DISPLAY set)\n");
        return 2;
    }
    lx::XEventThread events(display);
    lx::X11PasteboardLimits limits;
    limits.saveTime = std::chrono::minutes(2);
    lx::X11Pasteboard pasteboard(events, limits);
    const std::string mode = argv[1];
    if (mode == "save") {
        const pf::PasteboardSave saved = pasteboard.save();
        std::size_t bytes = 0, entries = 0;
        for (const auto& item : saved.items)
            for (const auto& [type, data] : item.entries) {
                bytes += data.size();
                ++entries;
            }
        std::printf("whole=%d bytes=%zu entries=%zu peak_kib=%lld\n", saved.whole ? 1 : 0, bytes, entries, peakKiB());
        return 0;
    }
    if (mode == "serve" && argc == 3) {
        const std::size_t size = static_cast<std::size_t>(std::atoll(argv[2])) << 20;
        std::string text(size, 'a');
        pf::PasteboardItem item;
        item.entries.emplace_back(std::string(pf::PASTEBOARD_PLAIN_TEXT), std::move(text));
        std::vector<pf::PasteboardItem> items;
        items.push_back(std::move(item));
        if (!pasteboard.writeItems(std::move(items))) return 1;
        std::printf("served=%zu peak_kib=%lld\n", size, peakKiB());
        return 0;
    }
    return 2;
}
