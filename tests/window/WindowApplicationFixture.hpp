#pragma once

#include <memory>
#include <string>
#include <vector>

#include "InkvaultApp/window/WindowApplication.hpp"
#include "tests/app/AppModelFixture.hpp"

class QPalette;

namespace inkvault::testing {

/// A dark desktop palette, as a dark theme of the desktop's Qt settings (qt6ct's "darker") gives one:
/// light text on dark windows and fields.
QPalette darkDesktopPalette();

/// Alerts that answer at once with the first button and remember what they showed.
class RecordingAlerts final : public Alerts {
  public:
    std::vector<AlertContent> shown;
    std::size_t show(const AlertContent& alert) override {
        shown.push_back(alert);
        return 0;
    }
};

/// Status-item defaults kept in memory.
class MemoryUserDefaults final : public UserDefaults {
  public:
    std::map<std::string, std::string, std::less<>> values;
    bool contains(std::string_view key) const override { return values.find(key) != values.end(); }
    void setDouble(std::string_view key, double value) override {
        values[std::string(key)] = std::to_string(value);
    }
    void setBool(std::string_view key, bool value) override {
        values[std::string(key)] = value ? "true" : "false";
    }
    void synchronize() override {}
};

/// The windowed application over the model fixture: its store, fakes and manual main executor,
/// with the window's own Qt seams. Records terminations, revealed files and opened URLs.
class WindowApplicationFixture : public AppModelFixture {
  public:
    struct LaunchOptions {
        std::vector<std::string> arguments{"/Applications/InkvaultApp.app/Contents/MacOS/InkvaultApp"};
        /// Thrown by the container factory when set.
        std::optional<std::string> containerFailure;
        Environment environment;
        BundleInfo bundleInfo{{"CFBundleShortVersionString", "1.4"},
                              {"CFBundleVersion", "88"},
                              {"InkvaultSupportEmail", "support@inkvault.dev"},
                              {"InkvaultMakerCredit", "Inkvault Labs"},
                              {"InkvaultSupportContactName", "Sam"}};
        std::function<bool(const std::string&)> openURL;
        bool trayAvailable = true;
    };

    std::unique_ptr<InkvaultWindowApplication> launch(LaunchOptions options);
    std::unique_ptr<InkvaultWindowApplication> launch() { return launch(LaunchOptions{}); }

    int terminations = 0;
    std::vector<std::filesystem::path> revealedFiles;
    std::vector<std::string> openedURLs;
    RecordingAlerts alerts;
    MemoryUserDefaults userDefaults;
};

}  // namespace inkvault::testing
