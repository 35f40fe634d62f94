// The port list drawn whole in the fonts the window resolves: every entry in the
// open list, and the picked entry in the closed box, within the layout's box size.
#include "TForm1.h"
#include "fake_clock.h"
#include "fake_serial_calls.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyle>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using testing_support::FakeClock;
using testing_support::FakeSerialCalls;

class PortList : public ::testing::Test {
protected:
    void SetUp() override {
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    }
    void TearDown() override { form.ComboBox2->hidePopup(); }

    FakeClock clock;
    TForm1 form{clock, std::make_shared<FakeSerialCalls>()};
};

TEST_F(PortList, EveryEntryOfTheOpenListIsDrawnWhole) {
    platform::ComboBox* box = form.ComboBox2;
    box->showPopup();
    QAbstractItemView* view = box->view();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
    // The item delegate keeps this much free on each side of the text.
    const int textMargin =
        view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    const QFontMetrics metrics(view->font());
    for (int row = 0; row < box->count(); ++row) {
        const QString entry = box->itemText(row);
        const QRect cell = view->visualRect(view->model()->index(row, 0));
        const int needed = metrics.horizontalAdvance(entry) + 2 * textMargin;
        EXPECT_LE(needed, cell.width())
            << entry.toStdString() << " in the font " << view->font().toString().toStdString();
        EXPECT_LE(cell.width(), view->viewport()->width()) << entry.toStdString();
    }
    EXPECT_EQ(box->geometry(), QRect(136, 67, 73, 21)) << "the closed box keeps its size";
}

// QLineEdit scrolls its text (when painted) so that the caret stays in view: a text
// drawn whole puts its first character at the same place wherever the caret is.
TEST_F(PortList, EveryEntryPickedShowsWholeInTheClosedBox) {
    platform::ComboBox* box = form.ComboBox2;
    QLineEdit* edit = box->lineEdit();
    const QFontMetrics metrics(edit->font());
    for (int row = 0; row < box->count(); ++row) {
        box->SetItemIndex(row);
        const QString entry = box->itemText(row);
        edit->setCursorPosition(static_cast<int>(entry.size()));
        edit->grab();
        const int caretAtEnd = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
        edit->setCursorPosition(0);
        edit->grab();
        const int caretAtStart =
            edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
        EXPECT_EQ(caretAtEnd - caretAtStart, metrics.horizontalAdvance(entry))
            << entry.toStdString() << " in a box of " << edit->width() << " pixels, font "
            << edit->font().toString().toStdString();
    }
    EXPECT_EQ(box->geometry(), QRect(136, 67, 73, 21));
}

} // namespace
