#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "InkvaultApp/cli/CLICommandMetadata.hpp"
#include "InkvaultApp/cli/CLIRecords.hpp"
#include "InkvaultCore/model/Record.hpp"
#include "platform/Date.hpp"

namespace inkvault {

/// The result of `help`: every catalogue row in catalogue order.
struct CLIHelpResult {
    std::vector<CLICommandMetadata> commands;
    bool operator==(const CLIHelpResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIHelpResult>) {
    return std::tuple{field("commands", &CLIHelpResult::commands)};
}

/// The result of `logs path`: the runtime log file's path.
struct CLIPathResult {
    std::string path;
    bool operator==(const CLIPathResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIPathResult>) {
    return std::tuple{field("path", &CLIPathResult::path)};
}

/// The result of `source recommended`.
struct CLISourceRecommendedResult {
    std::string path;
    std::string explanation;
    bool operator==(const CLISourceRecommendedResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLISourceRecommendedResult>) {
    using R = CLISourceRecommendedResult;
    return std::tuple{field("path", &R::path), field("explanation", &R::explanation)};
}

/// The result of every list command, in the order the command produced its items.
template <class Item>
struct CLIListResult {
    std::vector<Item> items;
    bool operator==(const CLIListResult&) const = default;
};

template <class Item>
constexpr auto recordFields(std::type_identity<CLIListResult<Item>>) {
    return std::tuple{field("items", &CLIListResult<Item>::items)};
}

/// The result of `admin service-state`: the stored state and the state as evaluated now.
struct CLIAdminServiceStateResult {
    CLIServiceStateRecord persisted;
    CLIServiceStateRecord evaluated;
    bool operator==(const CLIAdminServiceStateResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIAdminServiceStateResult>) {
    using R = CLIAdminServiceStateResult;
    return std::tuple{field("persisted", &R::persisted), field("evaluated", &R::evaluated)};
}

/// The context of the started line of a streaming command.
struct CLIWatchContext {
    std::optional<std::int64_t> limit;
    std::optional<Date> since;
    /// The length of the stream in seconds.
    std::optional<double> timeoutSeconds;
    bool operator==(const CLIWatchContext&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIWatchContext>) {
    using R = CLIWatchContext;
    return std::tuple{field("limit", &R::limit), field("since", &R::since),
                      field("timeoutSeconds", &R::timeoutSeconds)};
}

}  // namespace inkvault
