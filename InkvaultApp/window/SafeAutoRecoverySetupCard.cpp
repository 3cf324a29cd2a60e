/*
 * Lays out the guide to the recommended recovery folder as one column: introduction, folder path,
 * hint, steps and a group of buttons. A click goes from the button through runSetupCardAction to
 * one call on the model. The path label starts empty and takes its text from render(), which the
 * constructor runs last, once the label exists.
 */
#include "InkvaultApp/window/SafeAutoRecoverySetupCard.hpp"

#include <QVBoxLayout>

#include "InkvaultApp/views/SafeAutoRecoverySetupCardView.hpp"

namespace inkvault {

using namespace screen;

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
    auto* introduction = makeLabel(Content::introduction, TextStyle::body);
    setTextColor(introduction, secondaryTextColor(this));
    column->addWidget(introduction);
    path_ = makeLabel("", TextStyle::callout);
    makePathLabel(path_);
    column->addWidget(path_);
    auto* hint = makeLabel(Content::wordHint, TextStyle::callout);
    setTextColor(hint, secondaryTextColor(this));
    column->addWidget(hint);
    auto* steps = new QVBoxLayout;
    steps->setSpacing(8);
    for (const std::string_view step : Content::steps) {
        steps->addWidget(makeLabel(step, TextStyle::callout));
    }
    column->addLayout(steps);
    // 12 is the gap between items in the row and 10 the gap in the column: three buttons 100 wide
    // need 3 * 100 + 2 * 12 = 324 to stay in a row.
    buttons_ = new RowOrColumn(12, 10);
    for (const SetupCardButton& button : Content::buttons) {
        auto* widget = makeButton(button.title, button.prominent);
        // The action is copied into the handler because `button` refers to the loop's current
        // element; with `this` as the context, the connection ends with the card.
        connect(widget, &QPushButton::clicked, this,
                [this, action = button.action] { runSetupCardAction(*model_, action); });
        buttons_->addWidget(widget);
    }
    column->addWidget(buttons_);
    render();
}

void SafeAutoRecoverySetupCard::render() {
    path_->setText(QString::fromStdString(model_->recommendedRecoveryFolder().native()));
}

}  // namespace inkvault
