#include "list_box.h"

#include <QStyledItemDelegate>

namespace platform {
namespace {

class FixedHeightDelegate final : public QStyledItemDelegate {
public:
    FixedHeightDelegate(const ListBox& box) : QStyledItemDelegate(nullptr), box_(box) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(box_.ItemHeight());
        return size;
    }

private:
    const ListBox& box_;
};

} // namespace

ListBox::ListBox(QWidget* parent) : QListWidget(parent) {
    auto* delegate = new FixedHeightDelegate(*this);
    delegate->setParent(this);
    setItemDelegate(delegate);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
}

void ListBox::SetItemHeight(int pixels) {
    itemHeight_ = pixels;
    doItemsLayout();
}

void ListBox::SetItemIndex(int index) {
    if (index >= 0 && index < count()) {
        setCurrentRow(index);
        return;
    }
    setCurrentRow(-1);
    clearSelection();
}

} // namespace platform
