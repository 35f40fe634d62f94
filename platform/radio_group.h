// A titled group of mutually exclusive radio buttons, one per item, stacked in
// one column that shares the group's height evenly. ItemIndex() is the checked
// item, or -1 when none is.
#pragma once

#include <QGroupBox>
#include <QStringList>

#include <functional>
#include <vector>

class QButtonGroup;
class QRadioButton;

namespace platform {

class RadioGroup : public QGroupBox {
    Q_OBJECT
public:
    explicit RadioGroup(QWidget* parent = nullptr);

    QStringList Items() const { return items_; }
    // Replaces the buttons; no item is checked afterwards.
    void SetItems(const QStringList& items);

    int ItemIndex() const;
    // An index outside the items checks none.
    void SetItemIndex(int index);

    // The button of item `index` (for tests and keyboard focus).
    QRadioButton* button(int index) const;

    // Runs when the user checks an item.
    std::function<void()> OnClick;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void arrangeButtons();

    QStringList items_;
    QButtonGroup* group_;
    std::vector<QRadioButton*> buttons_;
};

} // namespace platform
