// A single-selection list of text lines with a fixed item height.
// ItemIndex() is the selected line, or -1 when none is; selecting a line
// scrolls it into view.
#pragma once

#include <QListWidget>

namespace platform {

class ListBox : public QListWidget {
    Q_OBJECT
public:
    explicit ListBox(QWidget* parent = nullptr);

    int ItemHeight() const { return itemHeight_; }
    void SetItemHeight(int pixels);

    int ItemIndex() const { return currentRow(); }
    // An index outside the lines selects none.
    void SetItemIndex(int index);

private:
    int itemHeight_ = 16;
};

} // namespace platform
