/*
 * Gives desktop tests an X display of their own: a virtual server, a window manager and a tray run
 * as child processes, and command-line X tools query them. The constructor starts the three in
 * that order and waits for each to be ready, because the later ones are clients of the earlier;
 * the destructor stops them in reverse. Queries pass through one helper that sets DISPLAY to the
 * number the server chose, and the text they print is parsed here. Pictures arrive as xwd dumps
 * and are decoded into a QImage.
 */
#include "tests/desktop/DesktopSession.hpp"

#include <QImage>
#include <QString>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/ProcessTestSupport.hpp"

namespace inkvault::testing {

namespace {

using namespace std::chrono_literals;

/// Whether `condition` holds within `timeout`, asked every 100 ms.
bool within(std::chrono::milliseconds timeout, const std::function<bool()>& condition) {
    // The condition is asked before the clock is read, so it is tried at least once even with a
    // zero timeout. A steady clock keeps the wait independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

/// Starts a program with its output and error going nowhere.
pid_t startQuietly(const std::string& program, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment) {
    // The redirections are carried out in the child only, so the output of the test itself is not
    // affected.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto path = resolveOnPath(program);
    const pid_t pid = spawnProcess(path, arguments, environment, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Builds the number from four bytes, highest first: 00 00 01 02 gives 258. The caller has to make
// sure that offset + 4 bytes exist. The cast keeps bytes from 0x80 up from being sign-extended.
std::uint32_t bigEndian(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t index = 0; index < 4; ++index) {
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + index]);
    }
    return value;
}

// Counts the zero bits below the mask: 0x00FF0000 gives 16, 0xFF gives 0. An empty mask gives 0,
// where the loop would otherwise not end.
int shiftOf(std::uint32_t mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1u) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

// Takes the first executable match in PATH order, with a standard list when PATH is unset. Empty
// entries are passed over, so the current folder is not searched through them. Throws when nothing
// matches, so callers always get a usable path.
std::filesystem::path resolveOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const auto candidate = std::filesystem::path(folder) / program;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error(program + " is not installed (scripts/setup installs it)");
}

DesktopSession::DesktopSession() {
    // The server writes the display number it chose onto the descriptor it is given, once it is
    // ready for clients.
    int ready[2];
    // Close-on-exec keeps both ends out of spawned programs; the server gets only the copy made as
    // descriptor 3, which matches its -displayfd argument.
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    server_ = spawnProcess(resolveOnPath("Xvfb"),
                           {"-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
                           {}, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // The parent's write end is closed by now, so a server that dies early shows up as end of file
    // and not as a wait for the full timeout.
    std::string number;
    pollfd readable{ready[0], POLLIN, 0};
    // The number may arrive in pieces, so reading goes on until the newline that completes it.
    // Each wait lasts at most 60 seconds.
    while (number.find('\n') == std::string::npos && ::poll(&readable, 1, 60000) > 0) {
        char buffer[16];
        const ssize_t count = ::read(ready[0], buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        number.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(ready[0]);
    // Without the newline the number may be cut short and is not used. A throwing constructor does
    // not run the destructor, so the server is stopped here first.
    if (number.find('\n') == std::string::npos) {
        stop(server_);
        throw std::runtime_error("the X server did not start");
    }
    // The text "7" and a newline become ":7", the form DISPLAY needs. It has to be set before the
    // first call of tool(), which passes it on.
    display_ = ":" + number.substr(0, number.find('\n'));

    const std::map<std::string, std::string> environment{{"DISPLAY", display_}};
    windowManager_ = startQuietly("openbox", {"--sm-disable"}, environment);
    // A window manager announces itself with this property on the root window. The output is
    // searched for a window id, since a successful xprop run alone does not show that the property
    // is set.
    if (!within(60s, [&] {
            const auto check = tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
            return check && check->find("window id") != std::string::npos;
        })) {
        throw std::runtime_error("the window manager did not start");
    }
    tray_ = startQuietly("trayer",
                         {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                          "--transparent", "false", "--SetDockType", "true"},
                         environment);
    // The tray shows nothing while it holds no icon; its panel exists once it serves the tray.
    if (!within(60s, [&] {
            const auto tree = tool("xwininfo", {"-root", "-tree"});
            return tree && tree->find("(\"panel\" \"trayer\")") != std::string::npos;
        })) {
        throw std::runtime_error("the tray did not start");
    }
}

// The tray and the window manager are clients of the server, so it goes last.
DesktopSession::~DesktopSession() {
    stop(tray_);
    stop(windowManager_);
    stop(server_);
}

// Asks politely, waits up to five seconds, then kills and reaps. The pid is taken by reference and
// set to -1, so a second call for the same process does nothing.
void DesktopSession::stop(pid_t& pid) const {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    // With WNOHANG a result of 0 means still running. ECHILD counts as ended, because then there
    // is no child left to wait for.
    const bool ended = within(5s, [&] {
        const pid_t result = ::waitpid(pid, nullptr, WNOHANG);
        return result == pid || (result < 0 && errno == ECHILD);
    });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

// A tool that fails gives no value, which the polling in the constructor treats as "not yet". A
// tool that is not installed still throws, from resolveOnPath.
std::optional<std::string> DesktopSession::tool(const std::string& name,
                                                const std::vector<std::string>& arguments) const {
    const auto outcome = runProcess(resolveOnPath(name), arguments, {{"DISPLAY", display_}});
    if (outcome.status != 0) {
        return std::nullopt;
    }
    return outcome.standardOutput;
}

namespace {

// Missing text is treated as empty, so a failed tool run turns into an empty list for the callers.
std::vector<std::string> lines(const std::optional<std::string>& text) {
    std::vector<std::string> all;
    std::stringstream stream(text.value_or(""));
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty()) {
            all.push_back(line);
        }
    }
    return all;
}

}  // namespace

// The name is a regular expression for xdotool; the anchors demand the whole title, so
// "Quillstash" does not match "Quillstash Settings". Special characters in a title keep their
// pattern meaning.
std::vector<std::string> DesktopSession::visibleWindows(const std::string& title) const {
    return lines(tool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"}));
}

// Unlike the title search this pattern is not anchored, so part of a class name is enough.
std::vector<std::string> DesktopSession::visibleWindowsOfClass(const std::string& className) const {
    return lines(tool("xdotool", {"search", "--onlyvisible", "--classname", className}));
}

std::vector<std::string> DesktopSession::trayIcons() const {
    // The tray's windows, and below them the ones its icons' programs made: those carry a class of
    // their own (the tray's panels carry the tray's).
    const auto tree = lines(tool("xwininfo", {"-root", "-tree"}));
    std::vector<std::string> icons;
    std::size_t trayIndent = std::string::npos;
    // Nesting is read from the indentation of the tree. With a tray window at indent 5, a line at
    // 8 lies below it and can be an icon, and the next line at 5 or less ends the subtree.
    for (const auto& line : tree) {
        const std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) {
            continue;
        }
        // Must come before the test for the tray's own windows: a tray window at the same depth
        // first closes the old subtree and then opens its own.
        if (trayIndent != std::string::npos && indent <= trayIndent) {
            trayIndent = std::string::npos;  // left the tray's subtree
        }
        if (line.find("\"trayer\")") != std::string::npos || line.find("(\"trayer\"") != std::string::npos) {
            trayIndent = indent;  // a window of the tray's own
            continue;
        }
        // Only windows that carry a class are taken, recognised by the opening of the class pair.
        // The first word of the line is the window id, which is what the other tools accept.
        if (trayIndent != std::string::npos && line.find("(\"") != std::string::npos) {
            icons.push_back(line.substr(indent, line.find(' ', indent) - indent));
        }
    }
    return icons;
}

// Anything other than exactly one line, including a failed run, counts as no focus.
std::optional<std::string> DesktopSession::focusedWindow() const {
    const auto focused = lines(tool("xdotool", {"getwindowfocus"}));
    if (focused.size() != 1) {
        return std::nullopt;
    }
    return focused.front();
}

// A failed xwd run and a dump that cannot be decoded both end as a null image, so one check covers
// the two.
QImage DesktopSession::picture() const {
    const auto dump = tool("xwd", {"-root", "-silent"});
    QImage image = dump ? windowDumpImage(*dump) : QImage();
    if (image.isNull()) {
        throw std::runtime_error("no picture of the screen could be taken");
    }
    return image;
}

void DesktopSession::screenshot(const std::filesystem::path& file) const {
    // QImage does not create folders when it saves, so the parent folder has to exist first.
    std::filesystem::create_directories(file.parent_path());
    if (!picture().save(QString::fromStdString(file.string()), "PNG")) {
        throw std::runtime_error("no picture of the screen could be written to " + file.string());
    }
}

std::filesystem::path desktopScreenshotFolder() {
    // An empty variable counts as unset, so the folder fixed at build time is used in both cases.
    if (const char* folder = std::getenv("INKVAULT_DESKTOP_SCREENSHOTS"); folder && folder[0] != '\0') {
        return folder;
    }
    return INKVAULT_DESKTOP_SCREENSHOTS_DIR;
}

bool writeWindowDumpAsPNG(const std::string& dump, const std::filesystem::path& file) {
    // Reports failure through the result and does not throw; an undecodable dump leaves the file
    // untouched.
    const QImage image = windowDumpImage(dump);
    return !image.isNull() && image.save(QString::fromStdString(file.string()), "PNG");
}

// Decodes an xwd dump: a header of big-endian 32-bit fields, then the colour map, then the pixel
// lines. Returns a null image for formats it does not handle and for dumps that are too short.
QImage windowDumpImage(const std::string& dump) {
    constexpr std::size_t headerFields = 25;
    // The 25 fields take 100 bytes; checking this first makes every field() call below stay inside
    // the dump.
    if (dump.size() < headerFields * 4) {
        return {};
    }
    const auto field = [&](std::size_t index) { return bigEndian(dump, index * 4); };
    const std::uint32_t headerSize = field(0);
    const std::uint32_t pixmapFormat = field(2);
    const std::uint32_t width = field(4);
    const std::uint32_t height = field(5);
    const std::uint32_t byteOrder = field(7);
    const std::uint32_t bitsPerPixel = field(11);
    const std::uint32_t bytesPerLine = field(12);
    const std::uint32_t visualClass = field(13);
    const std::uint32_t redMask = field(14);
    const std::uint32_t greenMask = field(15);
    const std::uint32_t blueMask = field(16);
    const std::uint32_t colors = field(19);
    constexpr std::uint32_t zPixmap = 2;
    constexpr std::uint32_t trueColor = 4;
    constexpr std::uint32_t directColor = 5;  // Xvfb's default visual; its colour map starts as identity
    // The header size from the dump is used because a window name follows the fixed fields. Each
    // colour entry takes 12 bytes, so a size of 107 with 256 colours puts the pixels at 107 + 3072
    // = 3179.
    const std::size_t start = headerSize + std::size_t{colors} * 12;
    // Each pixel takes its bits' worth of bytes; each line may be padded beyond them.
    const std::size_t stride = bitsPerPixel / 8;
    // These checks keep the pixel loop inside the dump: a line must hold all its pixels, such as
    // 1280 * 4 = 5120 bytes at 32 bits, and the dump must hold all lines. The widening to size_t
    // keeps the product from wrapping at 32 bits.
    if (pixmapFormat != zPixmap || (visualClass != trueColor && visualClass != directColor) ||
        (bitsPerPixel != 24 && bitsPerPixel != 32) || bytesPerLine < width * stride ||
        dump.size() < start + std::size_t{bytesPerLine} * height) {
        return {};
    }
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t at = start + std::size_t{y} * bytesPerLine + std::size_t{x} * stride;
            std::uint32_t pixel = 0;
            for (std::size_t index = 0; index < stride; ++index) {
                const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(dump[at + index]));
                // Byte order 0 means lowest byte first. The bytes 33 22 11 00 then give
                // 0x00112233, and in the other order 00 11 22 33 gives the same pixel.
                pixel |= byteOrder == 0 ? byte << (8 * index) : byte << (8 * (stride - 1 - index));
            }
            const auto channel = [&](std::uint32_t mask) {
                // The mask selects the channel and the shift brings it down to bit 0: 0x00112233
                // with the mask 0x00FF0000 gives 0x11. Taking the masks from the header leaves the
                // channel order to the dump.
                return static_cast<int>((pixel & mask) >> shiftOf(mask));
            };
            image.setPixel(static_cast<int>(x), static_cast<int>(y),
                           qRgb(channel(redMask), channel(greenMask), channel(blueMask)));
        }
    }
    return image;
}

}  // namespace inkvault::testing
