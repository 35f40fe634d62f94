// The exchange log's context menu: "Copy" the selected lines, "Copy all", and
// "Save log as…" into a text file; a line picked by the program stands alone.
#include "fake_relay_window.h" // BoxCapture
#include "list_box.h"

#include <QAction>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using testing_support::BoxCapture;

// Checks the context menu of a shown list box that starts each test with the same three log lines
// and an empty clipboard. A test selects lines by mouse click or by index, has the list build its
// menu, finds an entry by its text and triggers it. The result is then read back from the
// clipboard, the selection, the saved file or the captured message boxes.
class LogListMenu : public ::testing::Test {
protected:
    void SetUp() override {
        list.setGeometry(0, 0, 300, 100);
        list.addItems({"68 01 A7 01 00 A7 16", "68 01 00 02 FA FB 02 16", "68 01 A6 01 00 A6 16"});
        list.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
        // The clipboard outlives a single test, so text left by an earlier one could satisfy a
        // comparison here.
        QGuiApplication::clipboard()->clear();
    }

    // A click on a line, as the user makes it (Ctrl adds the line to the selection).
    void click(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        const QRect cell = list.visualItemRect(list.item(row));
        QTest::mouseClick(list.viewport(), Qt::LeftButton, modifiers, cell.center());
    }

    // Compares the whole text, so "Copy" does not pick "Copy all". A text that is not found
    // records a failure without ending the test and gives null.
    QAction* action(QMenu& menu, const QString& text) {
        for (QAction* candidate : menu.actions())
            if (candidate->text() == text)
                return candidate;
        ADD_FAILURE() << "no menu entry " << text.toStdString();
        return nullptr;
    }

    platform::ListBox list;
};

TEST_F(LogListMenu, CopyTheSelectedLinesOrAllOfThem) {
    click(0);
    // Rows 0 and 2 leave a gap, so the copied text shows that row 1 is skipped and that each line
    // ends in a newline.
    click(2, Qt::ControlModifier);
    std::unique_ptr<QMenu> menu(list.CreateContextMenu());
    QStringList entries;
    for (const QAction* entry : menu->actions())
        entries << entry->text();
    EXPECT_EQ(entries, (QStringList{"Copy", "Copy all", QString::fromUtf8("Save log as…")}));

    action(*menu, QStringLiteral("Copy"))->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("68 01 A7 01 00 A7 16\n68 01 A6 01 00 A6 16\n"));
    action(*menu, QStringLiteral("Copy all"))->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("68 01 A7 01 00 A7 16\n68 01 00 02 FA FB 02 16\n"
                             "68 01 A6 01 00 A6 16\n"));

    // Ctrl+C copies the selection too.
    click(1);
    QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("68 01 00 02 FA FB 02 16\n"));

    // With nothing selected there is nothing to copy.
    list.SetItemIndex(-1);
    // Built anew after the selection was cleared, since this menu's entries are checked for the
    // state with nothing selected.
    std::unique_ptr<QMenu> idle(list.CreateContextMenu());
    EXPECT_FALSE(action(*idle, QStringLiteral("Copy"))->isEnabled());
    EXPECT_TRUE(action(*idle, QStringLiteral("Copy all"))->isEnabled());
}

TEST_F(LogListMenu, ALinePickedByTheProgramStandsAlone) {
    click(0);
    click(1, Qt::ControlModifier);
    // Without two selected lines first, the single selection expected below would prove nothing.
    ASSERT_EQ(list.selectedItems().size(), 2);
    list.addItem(QStringLiteral("68 01 A8 01 00 A8 16"));
    // The current row is 1, so this picks row 2, not the line just added at row 3.
    list.SetItemIndex(list.ItemIndex() + 1);
    EXPECT_EQ(list.ItemIndex(), 2);
    ASSERT_EQ(list.selectedItems().size(), 1);
    EXPECT_EQ(list.selectedItems()[0], list.item(2));
}

TEST_F(LogListMenu, SaveLogAsWritesEveryLineOrSaysWhyNot) {
    QTemporaryDir dir;
    QString answer = dir.filePath(QStringLiteral("exchange.txt"));
    // Takes the place of the file dialog. It holds `answer` by reference, so each later assignment
    // changes the path the same menu gets next.
    list.AskSaveFileName = [&answer](QWidget*) { return answer; };
    BoxCapture boxes;
    std::unique_ptr<QMenu> menu(list.CreateContextMenu());

    action(*menu, QString::fromUtf8("Save log as…"))->trigger();
    QFile saved(answer);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("68 01 A7 01 00 A7 16\n68 01 00 02 FA FB 02 16\n"
                                          "68 01 A6 01 00 A6 16\n"));
    EXPECT_TRUE(boxes.texts.empty());

    answer.clear(); // the dialog cancelled: nothing happens
    action(*menu, QString::fromUtf8("Save log as…"))->trigger();
    EXPECT_TRUE(boxes.texts.empty());

    // The parent folders do not exist, so the file cannot be created.
    answer = dir.filePath(QStringLiteral("no/such/folder/exchange.txt"));
    action(*menu, QString::fromUtf8("Save log as…"))->trigger();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_TRUE(
        boxes.texts[0].startsWith(QStringLiteral("The log could not be saved to ") + answer))
        << boxes.texts[0].toStdString();
}

} // namespace
