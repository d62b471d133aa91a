// Installing the application for the current user as a desktop application: a desktop entry in
// $XDG_DATA_HOME/applications and our icon in the hicolor theme. The entry declares no URL scheme
// and install makes it the handler of none: a talkweft:// link drives the running instance (a
// dictation typed into the focused field, an agent run with its tools), so only the user's own
// programs send them, through `talkweft talkweft://...`; a user who wants links from other
// applications registers the handler themselves (README). The login item's autostart entry is
// written by the same writer.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/DesktopEntries.hpp"

namespace talkweft::platform::linuxdesktop {

class DesktopInstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view DESKTOP_FILE_NAME = "talkweft.desktop";
inline constexpr std::string_view URL_SCHEME_MIME_TYPE = "x-scheme-handler/talkweft";

// Where the user's desktop files live and what the entries start.
struct DesktopLocations {
    std::filesystem::path dataHome;    // $XDG_DATA_HOME, else ~/.local/share
    std::filesystem::path configHome;  // $XDG_CONFIG_HOME, else ~/.config
    std::string executable;            // absolute path of the program the entries start

    std::filesystem::path applicationEntry() const { return dataHome / "applications" / DESKTOP_FILE_NAME; }
    std::filesystem::path icon() const { return dataHome / "icons/hicolor/scalable/apps/talkweft.svg"; }
    std::filesystem::path mimeApps() const { return configHome / "mimeapps.list"; }
    std::filesystem::path autostartEntry() const { return configHome / "autostart" / DESKTOP_FILE_NAME; }
};

// The locations for this process: XDG variables that hold absolute paths, else the defaults below
// `home` ($HOME, else the user's home folder); the executable is this process's own.
DesktopLocations calcDesktopLocations(const EnvLookup& env, const std::filesystem::path& home, std::string executable);
DesktopLocations processDesktopLocations();

// The absolute path of the running executable (/proc/self/exe).
std::string currentExecutablePath();

// One argument of an Exec line: as it is when it holds no reserved character, else in double
// quotes with " ` $ \ escaped; "%" doubled either way (it starts field codes).
std::string quoteExecArgument(std::string_view argument);

// Our icon, a speech bubble with lines of text, as SVG.
std::string_view talkweftIconSVG();

// files::writeFileAtomically with a user file's mode (the replaced file's, else what the folder's
// default ACL or the umask gives a new file), through a link to the file it leads to; failing with
// DesktopInstallError naming the file and the system's description of the failure.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);

// Writes the desktop entry `keys` to `file` (atomically); the one writer of our desktop files.
void writeDesktopEntryFile(const std::filesystem::path& file, const std::vector<DesktopEntryKey>& keys);

// Installs (or re-installs) the entry and the icon; each step is reported through `report` as a
// line. What install created (folders) is recorded in the entry itself, so uninstall takes out
// exactly that. Installing over an earlier version's entry that declared the talkweft:// scheme
// first takes out the default handler that version put in mimeapps.list (as uninstall does).
// Throws DesktopInstallError.
void installDesktopApp(const DesktopLocations& at, const std::function<void(const std::string&)>& report);

// Removes what install added: the entry, the icon, the folders install created once they are
// empty; also what an earlier version's install wrote: our default-handler entry in mimeapps.list
// (every other line kept; a link there is written through to its file) and that file or group when
// it created them and nothing else is left; and the login item's autostart entry (and its folder
// once empty), so the program is not started at the next login.
// Running it with nothing installed reports that and succeeds. Throws DesktopInstallError.
void uninstallDesktopApp(const DesktopLocations& at, const std::function<void(const std::string&)>& report);

}  // namespace talkweft::platform::linuxdesktop
