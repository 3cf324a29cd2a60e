#pragma once

namespace inkvault {

/// The window lives in a module of its own in the bundle's Frameworks folder: the program loads it
/// (and with it Qt) only when it opens the window, so a command-line run or a hidden broker without
/// a display never loads the window's libraries.
inline constexpr const char* windowModuleFileName = "InkvaultWindow.so";

/// The module's one entry, `runWindowedApplication` under a name without C++ decoration.
inline constexpr const char* windowModuleEntryName = "inkvaultRunWindowedApplication";
using WindowModuleEntry = int (*)(int argc, char** argv);

}  // namespace inkvault
