// An editable drop-down list: the user may pick an item or type a text of their
// own, which never becomes an item. The program reads ItemIndex(), the
// selected item (-1 when none), not the text.
//
// Picking from the list (mouse, arrow keys, wheel) selects an item. Any edit of
// the text by the user drops the selection and keeps the typed text, also when
// it reads like one of the items: the text is never matched against the items,
// neither while typing nor on Enter or when the box loses the focus.
//
// A narrow box still shows its entries whole: the drop-down arrow is drawn
// narrower than the style's own, which leaves the text more room in the closed
// box, and the open list is made as wide as its longest entry even when that is
// wider than the box.
#pragma once

#include <QComboBox>

namespace platform {

class ComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ComboBox(QWidget* parent = nullptr);

    int ItemIndex() const { return currentIndex(); }
    // Acts only when the selection changes: dropping a selection (-1, or an
    // index outside the items) empties the text, while asking for -1 with
    // nothing selected leaves a typed text alone.
    void SetItemIndex(int index);

    QString Text() const { return currentText(); }
    void SetText(const QString& text) { setEditText(text); }

    void showPopup() override;

    // The width of the drop-down arrow at most, in pixels.
    static constexpr int kArrowWidth = 11;

private:
    void dropSelectionKeepingText(const QString& typed);
};

} // namespace platform
