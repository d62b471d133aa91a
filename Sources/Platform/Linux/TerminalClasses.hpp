// The terminal emulators known by their window class (WM_CLASS). They paste the clipboard with
// Ctrl+Shift+V: in them Ctrl+V goes to the program inside (a shell's "insert the next key
// literally", an editor's command). The README lists them; keep it in step with the table.
#pragma once

#include <string_view>

namespace talkweft::platform::linuxdesktop {

// True when `name`, a WM_CLASS instance or class name, names a known terminal emulator; compared
// without regard to ASCII case. Any thread.
bool isTerminalClass(std::string_view name);

// True when either name of a window's WM_CLASS names one. Any thread.
bool isTerminalWindow(std::string_view instance, std::string_view cls);

}  // namespace talkweft::platform::linuxdesktop
