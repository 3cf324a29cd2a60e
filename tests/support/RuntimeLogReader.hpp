#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace inkvault::testing {

/// One entry of the runtime log, read back.
struct RuntimeLogEntry {
    std::string severity;
    std::string category;
    std::string message;
    /// Empty when the entry has no details line.
    std::map<std::string, std::string> details;
};

/// The entries of a runtime log, in order: "[time] [process] [SEVERITY] [category] message", then an
/// optional line of two blanks and "key=value" pairs. Values are split at " key=" (keys are lower
/// snake case), which holds for the values tests write. A line of any other form throws, so a
/// damaged log fails the test instead of reading as fewer entries. A missing log has no entries.
std::vector<RuntimeLogEntry> readRuntimeLog(const std::filesystem::path& logFileURL);
/// The entries of one category, in order.
std::vector<RuntimeLogEntry> readRuntimeLog(const std::filesystem::path& logFileURL,
                                            std::string_view category);

}  // namespace inkvault::testing
