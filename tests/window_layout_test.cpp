// The main window against its layout: every control's name, kind, parent,
// place and initial text, then ranges, items, fonts, colours and start state.
#include "TForm1.h"
#include "fake_clock.h"
#include "fake_serial_calls.h"
#include "message_box.h"

#include <QCheckBox>
#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

// Each test gets its own TForm1, built on a fake clock and fake serial calls, and compares it with
// literal expected values, so what one test changes never reaches the next. One test walks the
// kControls table, where each row finds its control through the form's member and then checks
// name, class, parent, place and shownText. The other tests read the form as it starts, call its
// methods, or drive it with QTest keys and clicks; those that need painting, focus or a popup show
// the form first. The printer below lets a failed comparison show a QString as quoted text; it
// sits outside the unnamed namespace because GoogleTest looks it up in the namespace of QString,
// the global one.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

using testing_support::FakeClock;

// What a control shows as its caption, title or text.
QString shownText(const QWidget* widget) {
    // The first cast that fits decides the text, so a new branch for a derived class must stand
    // before the branch of its base.
    if (auto* label = qobject_cast<const platform::CaptionLabel*>(widget))
        return label->Caption();
    if (auto* spin = qobject_cast<const platform::SpinEdit*>(widget))
        return spin->Text();
    if (auto* group = qobject_cast<const QGroupBox*>(widget))
        return group->title();
    // Push buttons and check boxes both derive from QAbstractButton, so this one branch serves
    // both.
    if (auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    if (auto* combo = qobject_cast<const QComboBox*>(widget))
        return combo->currentText();
    if (auto* edit = qobject_cast<const QLineEdit*>(widget))
        return edit->text();
    // A widget that fits no branch, such as the QTabWidget, gives an empty string, which equals
    // the {} in its table row.
    return {};
}

// One expected control. The table is built before any form exists, so a row cannot hold a widget
// pointer; it holds a function that fetches the control from the form under test.
struct ControlRow {
    const char* name;
    std::function<const QWidget*(const TForm1&)> member;
    const char* kind;
    const char* parent;
    QRect place; // width 0: sized to its caption, only the corner is given
    QString text;
};

// Fills the first two fields of a ControlRow from one word: CONTROL(Edit1) gives the string
// "Edit1" and a function returning form.Edit1. The member and the expected object name therefore
// cannot drift apart in the table.
#define CONTROL(name) #name, [](const TForm1& form) -> const QWidget* { return form.name; }

QString q(const char* text) {
    return QString::fromUtf8(text);
}

// Places are relative to the parent, so parent and place must be changed together. Edit1 lies over
// GroupBox4 but is a child of Form1: its corner (16, 96) would read (8, 88) as a child of the
// group box, whose own corner is (8, 8). CheckBox5 to CheckBox8 likewise lie over GroupBox6 while
// belonging to TabSheet4.
const ControlRow kControls[] = {
    {CONTROL(GroupBox4), "QGroupBox", "Form1", {8, 8, 113, 177}, q("TCP/IP")},
    {CONTROL(BitBtn3), "platform::BitBtn", "GroupBox4", {4, 24, 101, 25}, q("Connect TCP")},
    {CONTROL(Label3), "platform::CaptionLabel", "GroupBox4", {8, 64, 0, 0}, q("Target Port")},
    {CONTROL(Edit1), "QLineEdit", "Form1", {16, 96, 81, 28}, q("20108")},
    {CONTROL(Label5), "platform::CaptionLabel", "GroupBox4", {8, 120, 0, 0}, q("Target IP")},
    {CONTROL(Edit2), "QLineEdit", "Form1", {10, 152, 97, 24}, q("127.0.0.1")},
    {CONTROL(grp1), "QGroupBox", "Form1", {128, 8, 97, 121}, q("COM")},
    {CONTROL(BitBtn2), "platform::BitBtn", "Form1", {136, 32, 81, 25}, q("Open com")},
    {CONTROL(ComboBox2), "platform::ComboBox", "Form1", {136, 67, 73, 21}, q("COM1")},
    {CONTROL(ComboBox3), "platform::ComboBox", "Form1", {136, 96, 73, 24}, q("9600")},
    {CONTROL(Label2), "platform::CaptionLabel", "Form1", {136, 136, 0, 0}, q("Device ID")},
    {CONTROL(SpinEdit4), "platform::SpinEdit", "Form1", {136, 160, 73, 26}, q("1")},
    {CONTROL(PageControl1), "QTabWidget", "Form1", {232, 8, 385, 225}, {}},
    {CONTROL(BitBtn1), "platform::BitBtn", "Form1", {8, 240, 83, 25}, q("Exit")},
    {CONTROL(Label15), "platform::CaptionLabel", "Form1", {102, 245, 0, 0}, q("Out time")},
    {CONTROL(SpinEdit1), "platform::SpinEdit", "Form1", {168, 240, 73, 30}, q("500")},
    {CONTROL(Label4), "platform::CaptionLabel", "Form1", {246, 244, 0, 0}, q("ms")},
    {CONTROL(Label1), "platform::CaptionLabel", "Form1", {288, 248, 0, 0}, {}},
    {CONTROL(Label8), "platform::CaptionLabel", "Form1", {8, 296, 0, 0}, q("Send Data")},
    {CONTROL(Edit4), "QLineEdit", "Form1", {120, 296, 481, 24}, {}},
    {CONTROL(Label9), "platform::CaptionLabel", "Form1", {8, 328, 0, 0}, q("Received data")},
    {CONTROL(Edit5), "QLineEdit", "Form1", {120, 328, 481, 20}, {}},
    {CONTROL(ListBox1), "platform::ListBox", "Form1", {8, 360, 601, 97}, {}},
    // Page "Set"
    {CONTROL(GroupBox1), "QGroupBox", "TabSheet1", {16, 16, 145, 137}, q("Set ID")},
    {CONTROL(sp), "platform::SpinEdit", "GroupBox1", {32, 48, 57, 30}, q("1")},
    {CONTROL(Button1), "QPushButton", "GroupBox1", {24, 96, 89, 25}, q("Begin Set")},
    {CONTROL(GroupBox2), "QGroupBox", "TabSheet1", {176, 16, 185, 137}, q("Set Baudrate")},
    {CONTROL(ComboBox1), "platform::ComboBox", "GroupBox2", {16, 32, 145, 28}, q("9600BPS")},
    {CONTROL(Button3), "QPushButton", "GroupBox2", {40, 96, 89, 25}, q("Begin Set")},
    // Page "Operation Relay "
    {CONTROL(GroupBox3), "QGroupBox", "TabSheet3", {48, 16, 281, 161}, q("ON or OFF Relay")},
    {CONTROL(CheckBox33), "QCheckBox", "GroupBox3", {8, 24, 97, 17}, q("OUT0")},
    {CONTROL(CheckBox34), "QCheckBox", "GroupBox3", {8, 42, 97, 17}, q("OUT1")},
    {CONTROL(CheckBox35), "QCheckBox", "GroupBox3", {8, 61, 97, 17}, q("OUT2")},
    {CONTROL(CheckBox36), "QCheckBox", "GroupBox3", {8, 80, 97, 17}, q("OUT3")},
    {CONTROL(Button5), "QPushButton", "GroupBox3", {72, 112, 89, 33}, q("Start")},
    {CONTROL(RadioGroup1), "platform::RadioGroup", "GroupBox3", {144, 24, 113, 73}, q("Select")},
    // Page "State"
    {CONTROL(R), "QPushButton", "TabSheet4", {48, 8, 105, 25}, q("Read Version")},
    {CONTROL(Label7), "platform::CaptionLabel", "TabSheet4", {184, 16, 0, 0}, q(" ")},
    {CONTROL(Button7), "QPushButton", "TabSheet4", {48, 40, 105, 25}, q("Read State")},
    {CONTROL(Button4), "QPushButton", "TabSheet4", {200, 40, 129, 25}, q("Reset Devicee")},
    {CONTROL(GroupBox5), "QGroupBox", "TabSheet4", {48, 72, 273, 57}, q("INPUT STATE")},
    {CONTROL(CheckBox1), "QCheckBox", "GroupBox5", {8, 24, 64, 17}, q("IN0")},
    {CONTROL(CheckBox2), "QCheckBox", "GroupBox5", {80, 24, 64, 17}, q("IN1")},
    {CONTROL(CheckBox3), "QCheckBox", "GroupBox5", {144, 24, 64, 17}, q("IN2")},
    {CONTROL(CheckBox4), "QCheckBox", "GroupBox5", {208, 24, 64, 17}, q("IN3")},
    {CONTROL(GroupBox6), "QGroupBox", "TabSheet4", {48, 136, 273, 49}, q("RELAY STATE")},
    {CONTROL(CheckBox5), "QCheckBox", "TabSheet4", {56, 160, 64, 17}, q("RLY0")},
    {CONTROL(CheckBox6), "QCheckBox", "TabSheet4", {120, 160, 64, 17}, q("RLY1")},
    {CONTROL(CheckBox7), "QCheckBox", "TabSheet4", {184, 160, 64, 17}, q("RLY2")},
    {CONTROL(CheckBox8), "QCheckBox", "TabSheet4", {248, 160, 64, 17}, q("RLY3")},
};

class Window : public ::testing::Test {
protected:
    // Buttons are wired: a click with no link open shows "Please connect
    // first!", which must not wait for a person here.
    void SetUp() override {
        // The form is a member and so already exists here; the hook covers boxes raised from now
        // on, not those raised during construction. Its empty body lets the code that asked for
        // the box go on at once.
        previousHook = platform::setMessageBoxHook([](const platform::BoxRequest&) {});
    }
    // The hook outlives a single fixture, so the earlier one is put back for whatever runs next in
    // this process. GoogleTest calls TearDown even when an ASSERT has ended the test body early.
    void TearDown() override { platform::setMessageBoxHook(previousHook); }

    // Must stay declared before the form: members are built in this order and destroyed in
    // reverse, so the clock is there for the form's whole life.
    FakeClock clock;
    TForm1 form{clock, std::make_shared<testing_support::FakeSerialCalls>()};
    platform::MessageBoxHook previousHook;
};

TEST_F(Window, EveryControlMatchesTheLayout) {
    for (const ControlRow& row : kControls) {
        SCOPED_TRACE(row.name);
        const QWidget* control = row.member(form);
        // An ASSERT leaves the whole test, so the rows after a null control are not checked; going
        // on would dereference it.
        ASSERT_NE(control, nullptr);
        // Searches the whole widget tree by object name and expects the very widget the member
        // points to, so a missing name or a second control found under that name fails here.
        EXPECT_EQ(form.findChild<QWidget*>(QLatin1String(row.name)), control);
        // The meta-object names the nearest class that has Q_OBJECT. A platform class without that
        // macro would report its Qt base and fail its row.
        EXPECT_STREQ(control->metaObject()->className(), row.kind);
        ASSERT_NE(control->parentWidget(), nullptr);
        EXPECT_EQ(control->parentWidget()->objectName(), QLatin1String(row.parent));
        // Label sizes depend on the font's metrics, so rows of width 0 compare the corner alone:
        // Label3 with {8, 64, 0, 0} must be at (8, 64) whatever its size.
        if (row.place.width() > 0)
            EXPECT_EQ(control->geometry(), row.place);
        else
            EXPECT_EQ(control->pos(), row.place.topLeft());
        EXPECT_EQ(shownText(control), row.text);
        // isEnabled() is also false when a parent is disabled, so this covers the group boxes and
        // pages around each control. The two exempt edits must be disabled, as checked after the
        // loop.
        EXPECT_TRUE(control->isEnabled() || control == form.Edit4 || control == form.Edit5);
    }
    EXPECT_FALSE(form.Edit4->isEnabled());
    EXPECT_FALSE(form.Edit5->isEnabled());
}

// The box shows its whole start text: with the cursor moved to the end the text has
// not scrolled, so the cursor stands the text's width from where it stood at the start.
TEST_F(Window, StartTextsOfTheEditsFitTheirBoxes) {
    form.show();
    for (QLineEdit* edit : {form.Edit1, form.Edit2}) {
        SCOPED_TRACE(edit->objectName().toStdString());
        // Moves the cursor, forces a paint and returns the cursor's x within the box. Without the
        // paint, the scroll offset of the previous position would still be in use.
        const auto cursorX = [edit](int position) {
            edit->setCursorPosition(position);
            (void)edit->grab(); // the box scrolls its text when it is painted
            return edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().x();
        };
        const int atStart = cursorX(0);
        const int atEnd = cursorX(edit->text().size());
        // If the text were too wide, the box would scroll it left to keep the cursor visible, and
        // the distance would come out smaller than the text's width.
        EXPECT_EQ(atEnd - atStart, edit->fontMetrics().horizontalAdvance(edit->text()));
        cursorX(0);
    }
}

TEST_F(Window, TitlePlaceAndLowerStrip) {
    EXPECT_EQ(form.windowTitle(), QStringLiteral("TOLVANE V2.2"));
    // geometry() leaves out the window frame, so 632 by 278 is the client area.
    EXPECT_EQ(form.geometry(), QRect(274, 129, 632, 278));
    EXPECT_LT(form.minimumWidth(), 632); // the user may resize it
    // 457 is the lower edge of ListBox1, 360 + 97, so the window must be able to grow past it for
    // the whole strip to show.
    EXPECT_GT(form.maximumHeight(), 457);
    // The strip below the initial client height shows once the window grows.
    for (const QWidget* strip : std::initializer_list<const QWidget*>{
             form.Label8, form.Edit4, form.Label9, form.Edit5, form.ListBox1})
        EXPECT_GE(strip->y(), 278) << strip->objectName().toStdString();
}

TEST_F(Window, PagesInTabOrderWithRelayPageShown) {
    const struct {
        QWidget* sheet;
        const char* name;
        const char* caption;
    } pages[] = {{form.TabSheet1, "TabSheet1", "Set"},
                 {form.TabSheet3, "TabSheet3", "Operation Relay "},
                 {form.TabSheet4, "TabSheet4", "State"}};
    ASSERT_EQ(form.PageControl1->count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(form.PageControl1->widget(i), pages[i].sheet);
        EXPECT_EQ(pages[i].sheet->objectName(), QLatin1String(pages[i].name));
        // Captions are compared exactly, including the space that ends "Operation Relay ".
        EXPECT_EQ(form.PageControl1->tabText(i), QLatin1String(pages[i].caption));
    }
    EXPECT_EQ(form.PageControl1->currentWidget(), form.TabSheet3);
    EXPECT_EQ(form.TabSheet3->toolTip(),
              QStringLiteral("You can use computer to on  same of  relays"));
    EXPECT_TRUE(form.TabSheet1->toolTip().isEmpty());
}

TEST_F(Window, SpinEditRangesStepsAndValues) {
    const struct {
        platform::SpinEdit* box;
        int min, max, step, value;
    } boxes[] = {{form.SpinEdit4, 1, 254, 1, 1},
                 {form.sp, 1, 254, 1, 1},
                 {form.SpinEdit1, 100, 10000, 100, 500}};
    for (const auto& b : boxes) {
        SCOPED_TRACE(b.box->objectName().toStdString());
        EXPECT_EQ(b.box->MinValue(), b.min);
        EXPECT_EQ(b.box->MaxValue(), b.max);
        EXPECT_EQ(b.box->Increment(), b.step);
        EXPECT_EQ(b.box->Value(), b.value);
    }
}

TEST_F(Window, ComboBoxesAreEditableAndStartAtTheirItem) {
    const struct {
        platform::ComboBox* box;
        QStringList items;
        // -1 means no item is selected. ComboBox3 starts that way although it shows "9600", which
        // is also the caption of its item 1: shown text and selection are separate.
        int index;
    } combos[] = {
        {form.ComboBox1,
         {"4800BPS", "9600BPS", "19200BPS", "38400BPS", "57600BPS", "115200BPS"},
         1},
        {form.ComboBox2,
         {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "COM10", "COM11",
          "COM12", "COM13", "COM14"},
         0},
        {form.ComboBox3, {"4800", "9600", "19200", "38400", "57600", "115200"}, -1},
    };
    for (const auto& c : combos) {
        SCOPED_TRACE(c.box->objectName().toStdString());
        EXPECT_TRUE(c.box->isEditable());
        QStringList items;
        for (int i = 0; i < c.box->count(); ++i)
            items << c.box->itemText(i);
        EXPECT_EQ(items, c.items);
        EXPECT_EQ(c.box->ItemIndex(), c.index);
    }
    EXPECT_EQ(form.ComboBox3->currentText(), QStringLiteral("9600"));
}

TEST_F(Window, ComboBoxWithoutSelectionKeepsItsTextButLosingOneEmptiesIt) {
    // Setting "no item" when none is selected leaves the typed text alone.
    form.ComboBox3->SetItemIndex(-1);
    EXPECT_EQ(form.ComboBox3->Text(), QStringLiteral("9600"));
    // Selects a real item first, so that the -1 that follows is a change of selection; only such a
    // change empties the text.
    form.ComboBox3->SetItemIndex(5);
    EXPECT_EQ(form.ComboBox3->Text(), QStringLiteral("115200"));
    form.ComboBox3->SetItemIndex(-1);
    EXPECT_EQ(form.ComboBox3->ItemIndex(), -1);
    EXPECT_EQ(form.ComboBox3->Text(), QString());
    // ComboBox1 has six items and starts at item 1, so 255 is past the end and takes away an
    // existing selection, which also empties the text.
    form.ComboBox1->SetItemIndex(0xFF); // outside the items: none selected
    EXPECT_EQ(form.ComboBox1->ItemIndex(), -1);
    EXPECT_EQ(form.ComboBox1->Text(), QString());
}

// Typing into a box drops its selection and keeps the text, whatever the text says,
// also after Enter; picking from the list with the arrow keys or the mouse selects.
TEST_F(Window, TypedComboTextSelectsNothingAndPickingSelects) {
    form.show();
    struct Case {
        platform::ComboBox* box;
        QString typed;
    };
    const Case cases[] = {
        {form.ComboBox2, QStringLiteral("COM99")},
        {form.ComboBox2, QStringLiteral("COM5")}, // an item's caption
        {form.ComboBox2, QStringLiteral("c")},    // no completion to "COM1"
        {form.ComboBox1, QStringLiteral("2400")},
        {form.ComboBox1, QStringLiteral("19200BPS")},
        {form.ComboBox1, QString()}, // emptied
        {form.ComboBox3, QStringLiteral("9600")},
        {form.ComboBox3, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.box->objectName() + QLatin1Char(' ') + c.typed).toStdString());
        // Every case starts with item 1 selected. Without this the checks for -1 below could pass
        // without typing having done anything, as ComboBox3 has no selection at the start.
        c.box->SetItemIndex(1);
        ASSERT_EQ(c.box->ItemIndex(), 1);
        c.box->setFocus();
        c.box->lineEdit()->selectAll();
        // keyClicks with an empty string sends no key at all, so the empty cases delete the
        // selected text with Backspace.
        if (c.typed.isEmpty())
            QTest::keyClick(c.box->lineEdit(), Qt::Key_Backspace);
        else
            QTest::keyClicks(c.box->lineEdit(), c.typed);
        EXPECT_EQ(c.box->ItemIndex(), -1);
        EXPECT_EQ(c.box->Text(), c.typed);
        // An editable QComboBox may by default select a matching item or add the text as a new one
        // on Enter. "COM5" would show the first, "COM99" the second, which the item count after
        // the loop also guards against.
        QTest::keyClick(c.box->lineEdit(), Qt::Key_Return); // ends the edit
        EXPECT_EQ(c.box->ItemIndex(), -1);
        EXPECT_EQ(c.box->Text(), c.typed);

        // The arrow keys pick from the list again.
        QTest::keyClick(c.box, Qt::Key_Down);
        // With nothing selected, Down starts from the top, not from the item the text happens to
        // name: after typing "19200BPS", the caption of item 2, it goes to item 0 and not to item
        // 3.
        EXPECT_EQ(c.box->ItemIndex(), 0);
        QTest::keyClick(c.box, Qt::Key_Down);
        EXPECT_EQ(c.box->ItemIndex(), 1);
        EXPECT_EQ(c.box->Text(), c.box->itemText(1));
    }
    EXPECT_EQ(form.ComboBox2->count(), 14);

    // Typing more into a text with no selection goes on where the cursor is.
    form.ComboBox2->setFocus();
    // The last ComboBox2 case left item 1 selected. Typing "COM1" over it drops that selection, so
    // the "x" below goes into a text with no selection.
    form.ComboBox2->lineEdit()->selectAll();
    QTest::keyClicks(form.ComboBox2->lineEdit(), QStringLiteral("COM1"));
    QTest::keyClick(form.ComboBox2->lineEdit(), Qt::Key_Home);
    QTest::keyClicks(form.ComboBox2->lineEdit(), QStringLiteral("x"));
    EXPECT_EQ(form.ComboBox2->Text(), QStringLiteral("xCOM1"));
    EXPECT_EQ(form.ComboBox2->ItemIndex(), -1);

    // A click on an item of the open list selects it.
    form.ComboBox2->showPopup();
    QAbstractItemView* list = form.ComboBox2->view();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(list->window()));
    // The list ignores a release that comes within a double-click time of opening,
    // taking it for the end of the click that opened it.
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    // Rows count from 0, so row 11 is "COM12".
    const QModelIndex twelfth = list->model()->index(11, 0);
    // The open list can be shorter than its 14 items, so the row is scrolled into view before its
    // rectangle is taken; the ASSERT below makes sure the click lands inside the visible part.
    list->scrollTo(twelfth);
    const QRect item = list->visualRect(twelfth);
    ASSERT_TRUE(list->viewport()->rect().contains(item.center()));
    // visualRect gives viewport coordinates, and item views take their mouse events on the
    // viewport, so the click goes there and not to the list itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, item.center());
    EXPECT_EQ(form.ComboBox2->ItemIndex(), 11);
    EXPECT_EQ(form.ComboBox2->Text(), QStringLiteral("COM12"));
}

TEST_F(Window, RadioGroupAndCheckBoxesStartState) {
    EXPECT_EQ(form.RadioGroup1->Items(), QStringList({"On Relay", "Off Relay"}));
    EXPECT_EQ(form.RadioGroup1->ItemIndex(), 0);
    // findChildren searches all levels, so the boxes on pages not currently shown are covered too.
    for (QCheckBox* box : form.findChildren<QCheckBox*>())
        EXPECT_FALSE(box->isChecked()) << box->objectName().toStdString();
}

TEST_F(Window, FontsAndColours) {
    const QFont base = form.font();
    EXPECT_EQ(base.pixelSize(), 16);
    // Only the start of the family name is fixed, so a variant such as "DejaVu Sans Condensed"
    // passes too.
    EXPECT_TRUE(base.families().first().startsWith(QStringLiteral("DejaVu Sans")));
    EXPECT_FALSE(base.bold());
    EXPECT_EQ(form.Label3->font(), base); // controls inherit the window's font

    for (platform::BitBtn* button : {form.BitBtn3, form.BitBtn2}) {
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_EQ(button->font().pixelSize(), 13);
        EXPECT_TRUE(button->font().bold());
        EXPECT_EQ(button->FontColor(), QColor(Qt::blue));
        EXPECT_TRUE(button->icon().isNull());
    }
    form.BitBtn2->SetFontColor(Qt::red);
    EXPECT_EQ(form.BitBtn2->FontColor(), QColor(Qt::red));

    EXPECT_TRUE(form.BitBtn1->font().bold());
    EXPECT_EQ(form.BitBtn1->font().pixelSize(), 16);
    EXPECT_FALSE(form.BitBtn1->icon().isNull());

    EXPECT_TRUE(form.Label1->font().bold());
    EXPECT_EQ(form.Label1->font().pixelSize(), 16);
    EXPECT_EQ(form.Label1->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_EQ(form.Label3->palette().color(QPalette::WindowText), QColor(Qt::black));

    for (QWidget* exchange : std::initializer_list<QWidget*>{form.Edit5, form.ListBox1}) {
        SCOPED_TRACE(exchange->objectName().toStdString());
        EXPECT_EQ(exchange->font().pixelSize(), 12);
        // QFontInfo describes the font actually found on the machine, not the one asked for, so
        // this fails where a proportional font is used in its place.
        EXPECT_TRUE(QFontInfo(exchange->font()).fixedPitch());
    }
    EXPECT_EQ(form.ListBox1->ItemHeight(), 12);
}

TEST_F(Window, StartStateOfTimersAndExchange) {
    EXPECT_FALSE(form.Timer1.Enabled());
    EXPECT_FALSE(form.Timer2.Enabled());
    EXPECT_EQ(form.Timer1.Interval(), 500); // taken from "Out time" at creation
    EXPECT_TRUE(form.state.tx_frame.empty());
    EXPECT_EQ(form.state.rx_count, 0);
    EXPECT_EQ(form.state.frame_length, 0u);
    EXPECT_EQ(form.state.last_command, 0);
    EXPECT_FALSE(form.state.tcp_connected);
    // ASSERT stops at the first byte that is not zero instead of reporting one failure per byte.
    for (std::uint8_t byte : form.state.rx_buffer)
        ASSERT_EQ(byte, 0);
}

TEST_F(Window, FormCreateClearsStatusResetsDeviceIdAndTakesOutTime) {
    // The three controls are first moved away from their start values, so that the checks below
    // show the work of this FormCreate call and not what the construction left behind.
    form.Label1->SetCaption(QStringLiteral("time out!"));
    form.SpinEdit4->SetValue(7);
    form.SpinEdit1->SetText(QStringLiteral("800"));
    form.FormCreate();
    EXPECT_EQ(form.Label1->Caption(), QString());
    EXPECT_EQ(form.SpinEdit4->Value(), 1);
    EXPECT_EQ(form.Timer1.Interval(), 800);

    // SetText can place letters in the box, which the keyboard cannot, so this is how the test
    // reaches the case of a text that is no number.
    form.SpinEdit1->SetText(QStringLiteral("soon"));
    form.FormCreate();
    EXPECT_EQ(form.Timer1.Interval(), 100); // not a number: the box's minimum
}

TEST_F(Window, ExitClosesTheWindow) {
    form.show();
    ASSERT_TRUE(form.isVisible());
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    // QTest::mouseClick delivers its events before it returns, so no wait is needed before this
    // check.
    EXPECT_FALSE(form.isVisible());
}

// A number typed out of range is brought into range before the clicked
// button's handler reads it; letters cannot be typed at all.
TEST_F(Window, SpinEditIsInRangeWhenAButtonHandlerReadsIt) {
    form.show();
    // Qt gives keyboard focus only within the active window, so the window must be active before
    // the spin box is focused and then left.
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    // The window starts on TabSheet3, and a widget on a hidden page can neither take focus nor be
    // clicked, so the page with sp and Button1 is brought up first.
    form.PageControl1->setCurrentWidget(form.TabSheet1);

    // 0 lies outside the box's range of 1 to 254, so it would show that the handler never ran.
    int seen = 0;
    // Qt calls slots in the order they were connected, so this one runs after any handler the form
    // connected itself while it was built.
    QObject::connect(form.Button1, &QPushButton::clicked, [&] { seen = form.sp->Value(); });

    form.sp->setFocus();
    form.sp->selectAll();
    QTest::keyClicks(form.sp, QStringLiteral("9x9y9"));
    EXPECT_EQ(form.sp->Text(), QStringLiteral("999"));
    EXPECT_EQ(form.sp->Value(), 999); // nothing is clamped while the user types
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    // 999 is above the maximum of 254 and becomes 254 by the time the handler runs; the next check
    // shows that the text is rewritten as well as the value.
    EXPECT_EQ(seen, 254);
    EXPECT_EQ(form.sp->Text(), QStringLiteral("254"));
}

} // namespace
