#include "combo_box.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOptionComboBox>

#include <algorithm>

namespace platform {
namespace {

// The application's style with a narrower drop-down arrow: the edit field takes
// the width the arrow gives up. Styles draw the arrow where their proxy puts it.
class NarrowArrowStyle final : public QProxyStyle {
public:
    NarrowArrowStyle() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                         const QWidget* widget) const override {
        QRect rect = QProxyStyle::subControlRect(control, option, part, widget);
        if (control != CC_ComboBox || option->direction != Qt::LeftToRight)
            return rect;
        const QRect arrow = QProxyStyle::subControlRect(control, option, SC_ComboBoxArrow, widget);
        const int spare = arrow.width() - ComboBox::kArrowWidth;
        if (spare <= 0)
            return rect;
        if (part == SC_ComboBoxArrow)
            rect.setLeft(rect.left() + spare);
        else if (part == SC_ComboBoxEditField)
            rect.setWidth(rect.width() + spare);
        return rect;
    }
};

// One for every box, kept by the application: a widget does not own its style, and
// the boxes are gone before the application is.
QStyle* narrowArrowStyle() {
    static QPointer<NarrowArrowStyle> shared;
    if (!shared) {
        shared = new NarrowArrowStyle;
        shared->setParent(QCoreApplication::instance());
    }
    return shared;
}

} // namespace

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
    setStyle(narrowArrowStyle());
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

void ComboBox::showPopup() {
    // The list's own frame, the item's text margins and a scroll bar when not all
    // entries fit, around the widest entry; QComboBox widens the popup to it.
    QAbstractItemView* list = view();
    int widest = 0;
    for (int row = 0; row < count(); ++row)
        widest =
            std::max(widest, list->sizeHintForIndex(model()->index(row, modelColumn())).width());
    const bool scrolls = count() > maxVisibleItems();
    const int scrollBar =
        scrolls ? list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list) : 0;
    list->setMinimumWidth(widest + scrollBar + 2 * list->frameWidth());
    QComboBox::showPopup();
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
