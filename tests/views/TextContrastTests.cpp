#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/views/TextContrast.hpp"

namespace inkvault {
namespace {

TEST(TextContrastTests, ContrastFollowsTheRelativeLuminanceFormula) {
    EXPECT_DOUBLE_EQ(contrastRatio({0, 0, 0}, {255, 255, 255}), 21.0);
    EXPECT_DOUBLE_EQ(contrastRatio({255, 255, 255}, {0, 0, 0}), 21.0) << "either order";
    EXPECT_DOUBLE_EQ(contrastRatio({90, 90, 90}, {90, 90, 90}), 1.0);
    // The grey that just reaches 4.5 on white (#767676), a known pair of the formula.
    EXPECT_NEAR(contrastRatio({118, 118, 118}, {255, 255, 255}), 4.54, 0.01);
    EXPECT_EQ(composited({255, 0, 0}, 0.5, {0, 0, 255}), (RGBColor{128, 0, 128}));
    EXPECT_EQ(composited({255, 0, 0}, 0.0, {10, 20, 30}), (RGBColor{10, 20, 30}));
}

/// What a text is drawn on in one desktop palette.
struct Palette {
    const char* name;
    RGBColor window;
    RGBColor button;
};

/// A coloured text of the window and what it lies on.
struct Text {
    std::string name;
    RGBColor color;
    /// The ground: the window, or the button, with the text's own tint laid over it at this opacity.
    bool onButton = false;
    double tintOpacity = 0;
};

std::vector<Text> coloredTexts() {
    std::vector<Text> texts{{"destructive title (\"Remove\")", destructiveColor, true, 0}};
    const std::pair<StatusColor, const char*> colors[] = {{StatusColor::green, "green"},
                                                          {StatusColor::blue, "blue"},
                                                          {StatusColor::gray, "gray"},
                                                          {StatusColor::orange, "orange"},
                                                          {StatusColor::red, "red"}};
    for (const auto& [color, name] : colors) {
        texts.push_back({std::string(name) + " sentence", standardColor(color), false, 0});
        texts.push_back({std::string(name) + " banner", standardColor(color), false, 0.12});
        texts.push_back({std::string(name) + " badge", standardColor(color), false, 0.15});
        texts.push_back({std::string(name) + " banner button", standardColor(color), true, 0});
    }
    return texts;
}

TEST(TextContrastTests, EveryColoredTextReadsUnderLightAndDarkPalettes) {
    const Palette palettes[] = {
        {"light", {239, 239, 239}, {239, 239, 239}},
        {"white", {255, 255, 255}, {255, 255, 255}},
        {"dark", {45, 45, 45}, {53, 53, 53}},
        {"dark with grey buttons", {49, 49, 49}, {92, 92, 92}},
        {"dark with mid-grey buttons", {42, 42, 42}, {128, 128, 128}},
        {"black", {0, 0, 0}, {20, 20, 20}},
    };
    int unreadableAsDesigned = 0;
    for (const auto& palette : palettes) {
        for (const auto& text : coloredTexts()) {
            SCOPED_TRACE(std::string(palette.name) + ": " + text.name);
            const RGBColor base = text.onButton ? palette.button : palette.window;
            const RGBColor ground = composited(text.color, text.tintOpacity, base);
            const RGBColor drawn = readableTextColor(text.color, ground);
            EXPECT_GE(contrastRatio(drawn, ground), minimumTextContrast);
            if (contrastRatio(text.color, ground) >= minimumTextContrast) {
                EXPECT_EQ(drawn, text.color) << "a colour that reads is kept";
            } else {
                ++unreadableAsDesigned;
                // Moved towards black on a light ground and towards white on a dark one.
                const bool lightGround =
                    contrastRatio({0, 0, 0}, ground) >= contrastRatio({255, 255, 255}, ground);
                EXPECT_EQ(relativeLuminance(drawn) < relativeLuminance(text.color), lightGround);
            }
        }
    }
    EXPECT_GT(unreadableAsDesigned, 0) << "the table holds the cases that needed the rule";
}

TEST(TextContrastTests, TheLeastChangeThatReadsIsChosen) {
    // The destructive red on a dark button: lightened just enough, still a red.
    const RGBColor button{53, 53, 53};
    ASSERT_LT(contrastRatio(destructiveColor, button), minimumTextContrast);
    const RGBColor drawn = readableTextColor(destructiveColor, button);
    EXPECT_LT(contrastRatio(drawn, button), minimumTextContrast + 0.2);
    EXPECT_GT(drawn.red, drawn.green);
    EXPECT_GT(drawn.red, drawn.blue);
    // A higher minimum asks for more, up to what black or white give.
    EXPECT_GE(contrastRatio(readableTextColor(destructiveColor, button, 4.5), button), 4.5);
    EXPECT_EQ(readableTextColor({128, 128, 128}, {128, 128, 128}, 21.0), (RGBColor{0, 0, 0}))
        << "an unreachable minimum gives the extreme with the most contrast";
}

}  // namespace
}  // namespace inkvault
