#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "InkvaultCore/model/EnumTable.hpp"
#include "InkvaultCore/model/History.hpp"

namespace inkvault {

/// How the process was started: with the window, or as a hidden broker (`--inkvault-broker-hidden`).
enum class AppLaunchMode { foregroundUI, hiddenBroker };

/// The progress of the monitoring switch.
enum class MonitoringTransitionState { idle, enabling, disabling };

constexpr auto enumCases(MonitoringTransitionState) {
    using enum MonitoringTransitionState;
    return std::to_array<EnumCase<MonitoringTransitionState>>({
        {idle, "idle"},
        {enabling, "enabling"},
        {disabling, "disabling"},
    });
}

/// The sections of the window's sidebar, in sidebar order.
enum class AppSection { status, watchedLocations, wordHistory, excelHistory, powerPointHistory, settings };

constexpr auto enumCases(AppSection) {
    using enum AppSection;
    return std::to_array<EnumCase<AppSection>>({
        {status, "status"},
        {watchedLocations, "watchedLocations"},
        {wordHistory, "wordHistory"},
        {excelHistory, "excelHistory"},
        {powerPointHistory, "powerPointHistory"},
        {settings, "settings"},
    });
}

/// The action a banner offers: select the settings section, or take the error banner away.
enum class AppBannerAction { openSettings, dismissError };

/// The application's activation policy: with Dock icon and menu bar (`regular`) or without
/// (`accessory`). The shell maps it to what the desktop offers.
enum class ActivationPolicy { regular, accessory };

/// The platform's standard colours in which the window draws states.
enum class StatusColor { green, blue, gray, orange, red };

/// A banner above the window's content: its text, tint and the action it offers.
struct AppBanner {
    std::string message;
    StatusColor tint = StatusColor::orange;
    std::string actionTitle;
    AppBannerAction action = AppBannerAction::openSettings;

    bool operator==(const AppBanner&) const = default;
};

/// The Office applications as the window groups them.
enum class QuillstashKind { word, excel, powerPoint };

constexpr auto enumCases(QuillstashKind) {
    using enum QuillstashKind;
    return std::to_array<EnumCase<QuillstashKind>>({
        {word, "word"},
        {excel, "excel"},
        {powerPoint, "powerPoint"},
    });
}

/// "1 <noun>", or the count and the noun with an "s" for every other count, 0 included.
inline std::string counted(std::int64_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

/// Whether the history belongs to the kind by the source kinds of its snapshots: Word takes the
/// histories with Word snapshots and those with no recorded kind; a history of mixed kinds belongs
/// to every kind it holds.
bool matches(QuillstashKind kind, const HistorySummary& summary);

}  // namespace inkvault
