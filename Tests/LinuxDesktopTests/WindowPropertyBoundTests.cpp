// The active window's properties are another client's values of any size: the workspace reads a
// bounded part of each it uses (and not the title at all), so its memory does not follow them.
// GoogleTest first: Xlib's macros (None, Bool ...) would break its headers when this file opens a
// unity batch.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "DesktopSession.hpp"
#include "Platform/Linux/LinuxWorkspace.hpp"
#include "Unicode/Unicode.hpp"

namespace desktoptest {
namespace {

using namespace std::chrono_literals;
namespace lx = talkweft::platform::linuxdesktop;

constexpr const char* WINDOW_VARIABLE = "TALKWEFT_BIG_PROPERTIES_WINDOW";
constexpr std::size_t BIG = 16u << 20;  // each of the title and the class
constexpr std::size_t BOUND = lx::MAX_WINDOW_NAME_BYTES;

// The child reads on the parent's session: it starts none of its own.
class WindowPropertyBoundTest : public DesktopSuite {
public:
    static void SetUpTestSuite() {
        if (std::getenv(WINDOW_VARIABLE) == nullptr) DesktopSuite::SetUpTestSuite();
    }
};

// The process's peak resident memory so far, in KiB (VmHWM).
long peakKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Sets `property` to `head` followed by `size` - head.size() more bytes of `fill`, appended in
// pieces as large as a request carries (the server copies the whole value on each append).
void setBig(Display* d, Window w, Atom property, Atom type, const std::string& head, const std::string& fill, std::size_t size) {
    XChangeProperty(d, w, property, type, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(head.data()), static_cast<int>(head.size()));
    const long maxRequest = XExtendedMaxRequestSize(d) > 0 ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
    const std::size_t pieceSize = std::min<std::size_t>({4u << 20, static_cast<std::size_t>(maxRequest) * 4 - 64, size});
    std::string piece;
    while (piece.size() + fill.size() <= pieceSize) piece += fill;
    for (std::size_t done = head.size(); done < size; done += piece.size())
        XChangeProperty(d, w, property, type, 8, PropModeAppend, reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
    XSync(d, False);
}

TEST_F(WindowPropertyBoundTest, ActiveWindowReadsABoundedClassAndNoTitle) {
    if (const char* id = std::getenv(WINDOW_VARIABLE)) {
        Display* d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr);
        XInternAtom(d, "_NET_WM_NAME", False);
        const long before = peakKiB();
        for (int i = 0; i < 3; ++i) {  // as on every front check
            const auto facts = lx::activeWindow(d);
            ASSERT_TRUE(facts.has_value());
            EXPECT_EQ(facts->window, std::strtoul(id, nullptr, 10));
            EXPECT_EQ(facts->pid, 4242);
            EXPECT_EQ(facts->wmInstance, "big");
            EXPECT_LE(facts->wmClass.size(), BOUND);
            EXPECT_GT(facts->wmClass.size(), BOUND - 8);
            EXPECT_EQ(facts->wmClass.substr(0, 3), "x\xC3\xA9");
            EXPECT_TRUE(unicode::isValidUTF8(facts->wmClass)) << "cut inside a character";
            EXPECT_TRUE(facts->gtkApplicationID.empty()) << "an id past the bound is no id: " << facts->gtkApplicationID.size() << " bytes";
        }
        const long grew = peakKiB() - before;
        EXPECT_LT(grew, 8 * 1024) << "reading the window's properties took " << grew << " KiB";
        XCloseDisplay(d);
        return;
    }
    TALKWEFT_NEED_DESKTOP();
    Display* d = XOpenDisplay(session()->display().c_str());
    ASSERT_NE(d, nullptr);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    // WM_CLASS "big\0x" and then "é" over and over: the bound falls inside an "é".
    setBig(d, w, XA_WM_CLASS, XA_STRING, std::string("big\0x", 5), "\xC3\xA9", BIG);
    // The title as STRING, which the window manager does not take (drawing such a title in the
    // frame would take it many seconds); a reader that takes any type reads all of it.
    setBig(d, w, XInternAtom(d, "_NET_WM_NAME", False), XA_STRING, "title", "t", BIG);
    setBig(d, w, XInternAtom(d, "_GTK_APPLICATION_ID", False), utf8, "org.example.", "a", BOUND + 1024);
    const unsigned long pid = 4242;
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(d, w);
    XSync(d, False);
    const std::string id = std::to_string(w);
    ASSERT_TRUE(DesktopSession::waitFor([&] {
        session()->run({"xdotool", "windowactivate", id});
        const auto r = session()->run({"xdotool", "getactivewindow"});
        return r.status == 0 && r.out == id + "\n";
    })) << "the window never became the active one";

    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto child = session()->run({"/usr/bin/env", std::string(WINDOW_VARIABLE) + "=" + id, self,
                                       "--gtest_filter=WindowPropertyBoundTest.ActiveWindowReadsABoundedClassAndNoTitle"},
                                      {}, 120s);
    EXPECT_EQ(child.status, 0) << child.out;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}

}  // namespace
}  // namespace desktoptest
