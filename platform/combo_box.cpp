#include "combo_box.h"

namespace platform {

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
}

void ComboBox::SetItemIndex(int index) {
    if (index < 0 || index >= count())
        index = -1;
    // QComboBox empties the text even when "no item" is asked for again.
    if (index != currentIndex())
        setCurrentIndex(index);
}

} // namespace platform
