// The application's services on a test desktop with a controller whose agent is a script: the
// fixture of the desktop tests that run agent results end to end.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "AudioInput/TestAudioSystem.hpp"
#include "DesktopSession.hpp"
#include "Platform/Headless/MemoryDefaults.hpp"
#include "Platform/Headless/Panel.hpp"
#include "Platform/Headless/Sound.hpp"
#include "Platform/Linux/LinuxDesktop.hpp"
#include "Talkweft/Controller.hpp"
#include "Talkweft/SettingsStore.hpp"

namespace desktoptest {

class AgentAppSuite : public DesktopSuite {
protected:
    // The application's services on this session's desktop, and a controller whose agent is a
    // script that answers with `result` (the JSON of its structured output). A new start ends the
    // one before: the clipboard's state (a restore still pending) goes with it.
    void startApp(const std::string& result) {
        stopApp();
        linux = std::make_unique<talkweft::platform::linuxdesktop::LinuxDesktop>();
        linux->platform().defaults = &defaults;
        linux->platform().sounds = &sounds;
        linux->platform().panel = &panel;
        linux->platform().audio = &audio;
        scope = std::make_unique<talkweft::platform::ScopedPlatform>(linux->platform());
        const std::filesystem::path agent = session()->runFolder() / "fake-claude";
        std::ofstream(agent) << "#!/bin/sh\ncat <<'JSON'\n"
                             << R"({"type":"result","is_error":false,"structured_output":)" << result << "}\nJSON\n";
        std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
        settings = std::make_unique<talkweft::SettingsStore>(defaults);
        settings->update([&](talkweft::Settings& s) {
            s.captureScreenshot = false;
            s.claude.path = agent.string();
            s.claude.timeout = 20;
        });
        controller = std::make_unique<talkweft::Controller>(*settings);
        controller->store.root = session()->runFolder() / "History";
    }
    void stopApp() {
        if (controller) controller->waitForIdle();
        controller.reset();
        scope.reset();
        linux.reset();
    }
    void TearDown() override { stopApp(); }

    talkweft::platform::headless::MemoryDefaults defaults;
    talkweft::platform::headless::SoundPlayer sounds{{"begin_record", "Pop", "Bottle", "Basso", "Tink"}};
    talkweft::platform::headless::Panel panel;
    audioinput::TestAudioSystem audio;
    std::unique_ptr<talkweft::platform::linuxdesktop::LinuxDesktop> linux;
    std::unique_ptr<talkweft::platform::ScopedPlatform> scope;
    std::unique_ptr<talkweft::SettingsStore> settings;
    std::unique_ptr<talkweft::Controller> controller;
};

}  // namespace desktoptest
