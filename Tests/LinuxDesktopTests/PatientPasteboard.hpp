// A pasteboard in place of the platform's for the tests that check what becomes of a large or slow
// clipboard, not how long another program may take: it waits long for each piece and for a whole
// text, so that a loaded machine cannot turn a save into one that is not whole.
#pragma once

#include <chrono>

#include "Platform/Linux/X11Pasteboard.hpp"
#include "Platform/Linux/XConnection.hpp"
#include "Platform/Platform.hpp"

namespace desktoptest {

class PatientPasteboard {
public:
    // Takes the place of `platform`'s pasteboard until it goes (the platform must outlive it).
    PatientPasteboard(talkweft::platform::Platform& platform, const std::string& display)
        : platform_(platform), before_(platform.pasteboard), events_(display), pasteboard_(events_, limits()) {
        platform_.pasteboard = &pasteboard_;
    }
    ~PatientPasteboard() { platform_.pasteboard = before_; }
    PatientPasteboard(const PatientPasteboard&) = delete;
    PatientPasteboard& operator=(const PatientPasteboard&) = delete;

private:
    static talkweft::platform::linuxdesktop::X11PasteboardLimits limits() {
        talkweft::platform::linuxdesktop::X11PasteboardLimits patient;
        patient.readTimeout = std::chrono::seconds(20);
        patient.textTime = std::chrono::seconds(300);
        return patient;
    }

    talkweft::platform::Platform& platform_;
    talkweft::platform::Pasteboard* before_;
    talkweft::platform::linuxdesktop::XEventThread events_;
    talkweft::platform::linuxdesktop::X11Pasteboard pasteboard_;
};

}  // namespace desktoptest
