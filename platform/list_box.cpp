/*
 * Lets a list of text lines be copied to the clipboard or saved to a file. The context menu and
 * the copy key lead to the same methods, which build their text from the items at the moment of
 * use. SaveAs() gets a path from a replaceable callback, hands it to SaveLines() and shows the
 * error text that comes back, if there is one. Row height comes from a delegate that reads the
 * list's current setting whenever it is asked for a size.
 */
#include "list_box.h"

#include "message_box.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QSaveFile>
#include <QStyledItemDelegate>

#include <algorithm>

namespace platform {
namespace {

// Holds a reference to the list, so it must not outlive it; the list becomes its parent and
// deletes it.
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
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Lets the view measure one item and reuse the size instead of asking for every line.
    setUniformItemSizes(true);
    AskSaveFileName = [](QWidget* parent) {
        return QFileDialog::getSaveFileName(parent, QStringLiteral("Save log as"), QString(),
                                            QStringLiteral("Text files (*.txt);;All files (*)"));
    };
}

void ListBox::SetItemHeight(int pixels) {
    itemHeight_ = pixels;
    // The view cannot tell that the delegate now answers with another height, so the layout is
    // redone here.
    doItemsLayout();
}

void ListBox::SetItemIndex(int index) {
    if (index >= 0 && index < count()) {
        // The new line alone is selected, also after the user selected several.
        setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
        return;
    }
    // Without a current row ItemIndex() gives -1; lines that are still selected have to be cleared
    // separately.
    setCurrentRow(-1);
    clearSelection();
}

QString ListBox::SelectedText() const {
    QList<int> rows;
    for (const QListWidgetItem* line : selectedItems())
        rows << row(line);
    // selectedItems() promises no list order: rows picked as 5, 2, 3 are copied as 2, 3, 5.
    std::sort(rows.begin(), rows.end());
    QString text;
    for (int selected : rows)
        text += item(selected)->text() + QLatin1Char('\n');
    return text;
}

QString ListBox::AllText() const {
    QString text;
    for (int line = 0; line < count(); ++line)
        text += item(line)->text() + QLatin1Char('\n');
    return text;
}

void ListBox::CopySelected() const {
    const QString text = SelectedText();
    // With nothing selected the clipboard keeps what it held.
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void ListBox::CopyAll() const {
    const QString text = AllText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

QString ListBox::SaveLines(const QString& path) const {
    // Written beside the file and renamed over it: a failed save leaves an older
    // file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return file.errorString();
    file.write(AllText().toUtf8());
    // commit() also fails after an earlier write error, so the result of write() needs no test of
    // its own.
    if (!file.commit())
        return file.errorString();
    return {};
}

void ListBox::SaveAs() {
    const QString path = AskSaveFileName ? AskSaveFileName(this) : QString();
    if (path.isEmpty())
        return;
    const QString failure = SaveLines(path);
    if (!failure.isEmpty())
        showBox({applicationTitle(),
                 QStringLiteral("The log could not be saved to %1: %2").arg(path, failure),
                 BoxIcon::Error});
}

QMenu* ListBox::CreateContextMenu() {
    auto* menu = new QMenu(this);
    QAction* copy = menu->addAction(QStringLiteral("Copy"), this, &ListBox::CopySelected);
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(!selectedItems().isEmpty());
    menu->addAction(QStringLiteral("Copy all"), this, &ListBox::CopyAll)->setEnabled(count() > 0);
    menu->addAction(QStringLiteral("Save log as\u2026"), this, &ListBox::SaveAs);
    return menu;
}

void ListBox::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = CreateContextMenu();
    // popup() returns at once, so the menu has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void ListBox::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        // Handled here because the base class would copy the current item only.
        CopySelected();
        return;
    }
    QListWidget::keyPressEvent(event);
}

} // namespace platform
