#include "combo_box.h"

#include <QLineEdit>

namespace platform {

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    // No completion: it would turn a typed "C" into an item's caption.
    setCompleter(nullptr);
    // QComboBox selects the item whose caption equals the text when editing ends
    // (Enter, focus leaving); a typed text must stay a text with no item selected.
    disconnect(lineEdit(), &QLineEdit::editingFinished, this, nullptr);
    // textEdited comes only from the user's own edits, never from setText.
    connect(lineEdit(), &QLineEdit::textEdited, this, &ComboBox::dropSelectionKeepingText);
}

void ComboBox::SetItemIndex(int index) {
    if (index < 0 || index >= count())
        index = -1;
    // QComboBox empties the text even when "no item" is asked for again.
    if (index != currentIndex())
        setCurrentIndex(index);
}

void ComboBox::dropSelectionKeepingText(const QString& typed) {
    if (currentIndex() < 0)
        return;
    QLineEdit* edit = lineEdit();
    const int cursor = edit->cursorPosition();
    setCurrentIndex(-1); // empties the text, which is put back below
    edit->setText(typed);
    edit->setCursorPosition(cursor);
}

} // namespace platform
