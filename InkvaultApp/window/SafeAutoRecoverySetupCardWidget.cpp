/*
 * Builds the setup card in a single pass: the constructor creates the texts, the path, the steps
 * and the buttons, and nothing is redrawn afterwards. Each button carries its action as a value,
 * and a click hands that value to runSetupCardAction, which turns it into one model call. The card
 * shares ownership of the model, so the handlers can use it as long as the card exists.
 */
#include "InkvaultApp/window/SafeAutoRecoverySetupCardWidget.hpp"

#include <QVBoxLayout>

#include "InkvaultApp/views/SafeAutoRecoverySetupCardRules.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"

namespace inkvault {

using screen::makeButton;
using screen::makePathLabel;
using screen::qText;
using screen::RowOrColumn;

// Without a default case, a compiler that checks switches over enumerations can point out a new
// action that has no call here.
void runSetupCardAction(AppModel& model, SetupCardAction action) {
    switch (action) {
        case SetupCardAction::createRecommendedFolder:
            model.createRecommendedRecoveryFolder();
            break;
        case SetupCardAction::chooseAnotherFolder:
            model.chooseWordRecoveryFolder(std::nullopt);
            break;
        case SetupCardAction::openMicrosoftWord:
            model.openMicrosoftWord();
            break;
        case SetupCardAction::revealRecommendedFolder:
            model.revealRecommendedRecoveryFolder();
            break;
        case SetupCardAction::copyRecommendedPath:
            model.copyRecommendedRecoveryFolderPath();
            break;
    }
}

SafeAutoRecoverySetupCard::SafeAutoRecoverySetupCard(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    using Content = SafeAutoRecoverySetupCardContent;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(makeLabel(qText(Content::introduction), TextStyle::body, nullptr, true));
    // The path is read from the model here and nowhere else in the card, so the label keeps the
    // value it had at construction.
    path_ = makePathLabel(model_->recommendedRecoveryFolder().native());
    column->addWidget(path_);
    column->addWidget(makeLabel(qText(Content::wordHint), TextStyle::callout, nullptr, true));
    auto* steps = new QVBoxLayout;
    steps->setSpacing(8);
    for (const std::string_view step : Content::steps) {
        steps->addWidget(makeLabel(qText(step), TextStyle::callout));
    }
    column->addLayout(steps);
    buttons_ = new RowOrColumn(12, 10);
    for (const SetupCardButton& button : Content::buttons) {
        auto* widget = makeButton(button.title, button.prominent);
        connect(widget, &QPushButton::clicked, this,
                [this, action = button.action] { runSetupCardAction(*model_, action); });
        buttons_->addWidget(widget);
    }
    column->addWidget(buttons_);
}

}  // namespace inkvault
