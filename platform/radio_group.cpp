/*
 * Keeps a column of radio buttons in step with a list of item texts. A button's id in the
 * exclusive QButtonGroup equals its item index and its position in buttons_, so the checked id
 * serves directly as ItemIndex(). Positions are computed by hand in arrangeButtons(), which runs
 * again after a change of items, size or font.
 */
#include "radio_group.h"

#include "exception_handler.h"

#include <QButtonGroup>
#include <QEvent>
#include <QRadioButton>

#include <algorithm>

namespace platform {

RadioGroup::RadioGroup(QWidget* parent) : QGroupBox(parent), group_(new QButtonGroup(this)) {
    // idClicked follows clicks, not setChecked(), so SetItemIndex() does not run OnClick.
    connect(group_, &QButtonGroup::idClicked, this, guard([this](int) {
                if (OnClick)
                    OnClick();
            }));
}

void RadioGroup::SetItems(const QStringList& items) {
    // Deleting a button also takes it out of group_, so the ids can start again at 0.
    for (QRadioButton* button : buttons_)
        delete button;
    buttons_.clear();
    items_ = items;
    for (int i = 0; i < items_.size(); ++i) {
        auto* button = new QRadioButton(items_[i], this);
        group_->addButton(button, i);
        buttons_.push_back(button);
        // A child added to a parent that is already visible stays hidden until it is shown.
        button->show();
    }
    arrangeButtons();
}

int RadioGroup::ItemIndex() const {
    return group_->checkedId();
}

void RadioGroup::SetItemIndex(int index) {
    if (index >= 0 && index < static_cast<int>(buttons_.size())) {
        buttons_[index]->setChecked(true);
        return;
    }
    // An exclusive group will not uncheck its last checked button.
    group_->setExclusive(false);
    for (QRadioButton* button : buttons_)
        button->setChecked(false);
    group_->setExclusive(true);
}

QRadioButton* RadioGroup::button(int index) const {
    return index >= 0 && index < static_cast<int>(buttons_.size()) ? buttons_[index] : nullptr;
}

void RadioGroup::resizeEvent(QResizeEvent* event) {
    QGroupBox::resizeEvent(event);
    arrangeButtons();
}

void RadioGroup::changeEvent(QEvent* event) {
    QGroupBox::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        arrangeButtons();
}

void RadioGroup::arrangeButtons() {
    if (buttons_.empty())
        return;
    // Below the title, each button gets an equal share of the height; what
    // does not divide evenly is split above and below.
    const int count = static_cast<int>(buttons_.size());
    const int titleHeight = fontMetrics().height();
    const int available = std::max(0, height() - titleHeight - 5);
    const int buttonHeight = available / count;
    // Height 100, title 16 and 4 buttons: 79 available, 19 each, 3 left over, so the tops are 18,
    // 37, 56 and 75.
    const int topMargin = titleHeight + 1 + (available % count) / 2;
    const int buttonWidth = std::max(0, width() - 10);
    for (int i = 0; i < count; ++i)
        buttons_[i]->setGeometry(8, topMargin + i * buttonHeight, buttonWidth, buttonHeight);
}

} // namespace platform
