// A list of text lines with a fixed item height. ItemIndex() is the current line,
// or -1 when there is none; selecting a line scrolls it into view. Lines can be
// selected together (Shift, Ctrl) for copying.
//
// Its context menu offers "Copy" (the selected lines; also Ctrl+C), "Copy all"
// and "Save log as…", which writes every line to a text file chosen in a dialog.
#pragma once

#include <QListWidget>

#include <functional>

class QMenu;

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

    // The selected lines in list order, and all lines, each ended by a newline.
    QString SelectedText() const;
    QString AllText() const;
    void CopySelected() const;
    void CopyAll() const;

    // Writes every line to `path`; returns an empty string or why it failed.
    QString SaveLines(const QString& path) const;
    // Asks for a file (AskSaveFileName) and saves into it; a failure is shown in a box.
    void SaveAs();

    // The menu the list shows on a right click; the caller owns it.
    QMenu* CreateContextMenu();

    // Asks where to save; the file dialog unless replaced (tests). Empty: cancelled.
    std::function<QString(QWidget* parent)> AskSaveFileName;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int itemHeight_ = 16;
};

} // namespace platform
