// The desktop stand-ins: spin edit, caption label, radio group, list box,
// button colour, integer conversion, timers and the default exception handler.
#include "bit_btn.h"
#include "caption_label.h"
#include "conversion.h"
#include "exception.h"
#include "exception_handler.h"
#include "fake_clock.h"
#include "list_box.h"
#include "message_box.h"
#include "radio_group.h"
#include "spin_edit.h"
#include "timer.h"

#include <QEventLoop>
#include <QFocusEvent>
#include <QHostAddress>
#include <QRadioButton>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <stdexcept>
#include <vector>

// Drives the platform widgets, timers and exception guard through their public calls, with Qt's
// test helpers supplying the focus, key and mouse events. Most timer cases run on a FakeClock, so
// ticks come out of advance() rather than real time; the nested-loop case and the socket cases
// need Qt's real event loop. Cases on the ExceptionBox fixture catch message boxes through a hook
// and then look at the list it filled. PrintTo stands outside the anonymous namespace, beside
// QString in the global one, because GoogleTest finds it by argument-dependent lookup and then
// prints readable text on a failure.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

using testing_support::FakeClock;

// ---------------------------------------------------------------- spin edit

platform::SpinEdit* makeSpinEdit(QWidget& parent, int min, int max, int step, int value) {
    // Callers never delete the box: it is created with a parent, and a Qt parent deletes its
    // children.
    auto* box = new platform::SpinEdit(&parent);
    box->SetMinValue(min);
    box->SetMaxValue(max);
    box->SetIncrement(step);
    // Comes after the limits because SetValue clamps to them, unlike SetText, which takes the text
    // as it is.
    box->SetValue(value);
    return box;
}

void loseFocus(QWidget* widget) {
    // sendEvent delivers at once, so whatever the box does on leaving is finished when this
    // returns, and the widget need not be shown or hold the focus.
    QFocusEvent event(QEvent::FocusOut, Qt::MouseFocusReason);
    QApplication::sendEvent(widget, &event);
}

TEST(SpinEdit, ReadsItsTextAtTheMomentOfUse) {
    QWidget parent;
    auto* box = makeSpinEdit(parent, 100, 10000, 100, 500);
    // Text that is not a whole number reads as the minimum, here 100. A leading blank is accepted,
    // a trailing one is not. A $ marks hexadecimal: $3E8 is 3*256 + 14*16 + 8 = 1000.
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"800", 800},   {"", 100},     {"abc", 100},     {"1.5", 100}, {"12 ", 100},
        {"+-3", 100},   {"-3", -3},    {"20000", 20000}, // read as typed; clamped on leaving
        {"$3E8", 1000}, {" 700", 700},
    };
    for (const auto& c : cases) {
        box->SetText(QString::fromUtf8(c.text));
        EXPECT_EQ(box->Value(), c.value) << c.text;
    }
}

TEST(SpinEdit, LosingTheFocusBringsANumberIntoRange) {
    QWidget parent;
    auto* box = makeSpinEdit(parent, 1, 254, 1, 1);
    const struct {
        const char* typed;
        const char* after;
    } cases[] = {
        {"999", "254"}, {"0", "1"},     {"-7", "1"},
        {"42", "42"},   {"abc", "abc"}, // not a number: left as is, still reads as the minimum
        {"", ""},
    };
    for (const auto& c : cases) {
        box->SetText(QString::fromUtf8(c.typed));
        loseFocus(box);
        EXPECT_EQ(box->Text(), QString::fromUtf8(c.after)) << c.typed;
    }
}

TEST(SpinEdit, TypingAcceptsOnlyDigitsSignsAndTheDecimalSeparator) {
    QWidget parent;
    auto* box = makeSpinEdit(parent, 1, 254, 1, 1);
    // Fixes the decimal separator as a point; in a locale with a decimal comma the expected text
    // below would not hold.
    box->setLocale(QLocale::c());
    parent.show();
    box->setFocus();
    // With the initial "1" selected, the first accepted key replaces it instead of adding to it.
    box->selectAll();
    // The letters, the blank and the $ are dropped, which leaves 1, 2, point, minus, plus and 3. A
    // $ is thus refused from the keyboard although SetText takes it. The result is not a number,
    // so Value() falls back to the minimum of 1.
    QTest::keyClicks(box, QStringLiteral("1a2 b.x-+$3"));
    EXPECT_EQ(box->Text(), QStringLiteral("12.-+3"));
    EXPECT_EQ(box->Value(), 1);
}

TEST(SpinEdit, ArrowsStepByTheIncrementWithinRange) {
    QWidget parent;
    auto* box = makeSpinEdit(parent, 100, 10000, 100, 500);
    box->stepBy(1);
    EXPECT_EQ(box->Text(), QStringLiteral("600"));
    box->stepBy(-2);
    EXPECT_EQ(box->Text(), QStringLiteral("400"));
    box->SetText(QStringLiteral("9950"));
    // 9950 + 100 would be 10050, so the step stops at the maximum.
    box->stepBy(1);
    EXPECT_EQ(box->Text(), QStringLiteral("10000"));
    box->SetText(QStringLiteral("abc")); // steps from the minimum
    box->stepBy(1);
    EXPECT_EQ(box->Text(), QStringLiteral("200"));
    box->SetValue(-5);
    EXPECT_EQ(box->Text(), QStringLiteral("100"));

    // The keyboard arrow steps too.
    parent.show();
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Up);
    EXPECT_EQ(box->Value(), 200);
}

// ------------------------------------------------------------ caption label

struct Rendered {
    QString text;
    QList<int> underlined; // positions in `text`
};

// Reads the label's rich text back through a QTextDocument, so the cases compare what a user would
// see and not the markup that produces it.
Rendered render(const platform::CaptionLabel& label) {
    QTextDocument document;
    document.setHtml(label.text());
    Rendered shown;
    shown.text = document.toPlainText();
    QTextCursor cursor(&document);
    for (int i = 0; i < shown.text.size(); ++i) {
        cursor.setPosition(i + 1); // the format of the character before the cursor
        if (cursor.charFormat().fontUnderline())
            shown.underlined << i;
    }
    return shown;
}

TEST(CaptionLabel, AmpersandMarksTheAcceleratorAndEverythingElseShowsLiterally) {
    // Positions count in the shown text, not in the caption. In "&&&x" the first two ampersands
    // give one literal "&" and the third marks the x, now at position 1. In "<b>1 & 2</b>" the
    // ampersand disappears and marks the blank after it, at position 5, so two blanks stand side
    // by side. A lone ampersand at the end is dropped.
    const struct {
        const char* caption;
        const char* shown;
        QList<int> underlined;
    } cases[] = {
        {"Target Port", "Target Port", {}},
        {"&Read", "Read", {0}},
        {"Re&ad", "Read", {2}},
        {"a&&b", "a&b", {}},
        {"&&&x", "&x", {1}},
        {"end&", "end", {}},
        {"<b>1 & 2</b>", "<b>1  2</b>", {5}},
        {"V1.0  \"beta\" 'x'", "V1.0  \"beta\" 'x'", {}}, // blanks kept, quotes literal
        {" ", " ", {}},
    };
    platform::CaptionLabel label;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        label.SetCaption(QString::fromUtf8(c.caption));
        // The caption must come back as it was set, ampersands included, not as the markup made
        // from it.
        EXPECT_EQ(label.Caption(), QString::fromUtf8(c.caption));
        const Rendered shown = render(label);
        EXPECT_EQ(shown.text, QString::fromUtf8(c.shown));
        EXPECT_EQ(shown.underlined, c.underlined);
    }
}

TEST(CaptionLabel, SizesItselfToItsCaptionAndKeepsItsCorner) {
    QWidget parent;
    platform::CaptionLabel label(QStringLiteral("ms"), &parent);
    label.move(246, 244);
    const int narrow = label.width();
    label.SetCaption(QStringLiteral("Reset Device Successful!"));
    EXPECT_GT(label.width(), narrow);
    EXPECT_EQ(label.pos(), QPoint(246, 244));
}

// -------------------------------------------------- radio group, list, button

TEST(RadioGroup, ItemIndexFollowsTheCheckedButton) {
    platform::RadioGroup group;
    group.resize(113, 73);
    group.SetItems({QStringLiteral("On Relay"), QStringLiteral("Off Relay")});
    EXPECT_EQ(group.ItemIndex(), -1);
    group.SetItemIndex(1);
    EXPECT_EQ(group.ItemIndex(), 1);
    EXPECT_TRUE(group.button(1)->isChecked());
    // Qt's auto-exclusive radio buttons do not let the checked one simply be switched off, so
    // clearing the choice is checked on the buttons themselves as well as through the index.
    group.SetItemIndex(-1);
    EXPECT_EQ(group.ItemIndex(), -1);
    EXPECT_FALSE(group.button(0)->isChecked() || group.button(1)->isChecked());

    int clicks = 0;
    // Set only after the changes made by code, so the count covers the mouse click alone.
    group.OnClick = [&] { ++clicks; };
    group.show();
    QTest::mouseClick(group.button(0), Qt::LeftButton);
    EXPECT_EQ(group.ItemIndex(), 0);
    EXPECT_EQ(clicks, 1);
    // The buttons share the height below the title, one above the other.
    EXPECT_LT(group.button(0)->geometry().bottom(), group.button(1)->geometry().top());
    EXPECT_LE(group.button(1)->geometry().bottom(), group.height());
}

TEST(ListBox, ItemIndexAndFixedItemHeight) {
    platform::ListBox list;
    list.resize(601, 97);
    list.SetItemHeight(12);
    EXPECT_EQ(list.ItemIndex(), -1);
    for (const char* line : {"68 01 A6 01 00 A6 16", "68 01 00 01 00 00 16"}) {
        list.addItem(QString::fromLatin1(line));
        // The line is added first so that the index exists when it is selected: the index goes
        // from -1 to 0, then to 1.
        list.SetItemIndex(list.ItemIndex() + 1);
    }
    EXPECT_EQ(list.ItemIndex(), 1);
    EXPECT_EQ(list.visualItemRect(list.item(0)).height(), 12);
    // Only 0 and 1 are valid here; an index outside them clears the selection rather than keeping
    // the old one.
    list.SetItemIndex(5); // outside the lines
    EXPECT_EQ(list.ItemIndex(), -1);
    EXPECT_TRUE(list.selectedItems().isEmpty());
}

TEST(BitBtn, FontColourAppliesWhileEnabled) {
    platform::BitBtn button(QStringLiteral("Open com"));
    // Taken before the colour changes, as the value that must survive it.
    const QColor disabledText = button.palette().color(QPalette::Disabled, QPalette::ButtonText);
    button.SetFontColor(Qt::red);
    EXPECT_EQ(button.FontColor(), QColor(Qt::red));
    EXPECT_EQ(button.palette().color(QPalette::Inactive, QPalette::ButtonText), QColor(Qt::red));
    EXPECT_EQ(button.palette().color(QPalette::Disabled, QPalette::ButtonText), disabledText);
}

// ----------------------------------------------------------- StrToInt

TEST(StrToInt, DecimalAndHexadecimalForms) {
    // $4E8C is 4*4096 + 14*256 + 8*16 + 12 = 20108, the same number as the first case. 2147483647
    // is the largest 32-bit int.
    const struct {
        const char* text;
        int value;
    } good[] = {{"20108", 20108}, {"$4E8C", 0x4E8C}, {"0x4E8C", 0x4E8C},        {" 12", 12},
                {"-5", -5},       {"+7", 7},         {"2147483647", 2147483647}};
    for (const auto& c : good)
        EXPECT_EQ(platform::StrToInt(QString::fromUtf8(c.text)), c.value) << c.text;

    // Unlike the spin edit, which falls back to its minimum, the conversion throws. 2147483648 is
    // one past the largest int, and a sign or $ without digits is not a number.
    for (const char* bad : {"abc", "", "12 ", "1.5", "2147483648", "-", "$"}) {
        try {
            platform::StrToInt(QString::fromUtf8(bad));
            ADD_FAILURE() << "no error for '" << bad << "'";
        } catch (const platform::EConvertError& e) {
            // The message quotes the input unchanged, trailing blank included.
            EXPECT_EQ(std::string(e.what()),
                      "'" + std::string(bad) + "' is not a valid integer value");
        }
    }
}

// ---------------------------------------------------------------- timers

struct TickCounter {
    // The handler holds this counter's address, so a counter must not be copied or moved while its
    // timer can tick.
    explicit TickCounter(platform::Timer& timer) {
        timer.OnTimer = [this] { ++ticks; };
    }
    int ticks = 0;
};

TEST(Timer, RepeatsUntilDisabled) {
    FakeClock clock;
    platform::Timer timer(clock, 100);
    TickCounter counter(timer);
    clock.advance(1000);
    EXPECT_EQ(counter.ticks, 0); // disabled at creation
    timer.SetEnabled(true);
    // Ticks fall at 100, 200 and 300; the 50 left over give none.
    clock.advance(350);
    EXPECT_EQ(counter.ticks, 3);
    timer.SetEnabled(false);
    clock.advance(1000);
    EXPECT_EQ(counter.ticks, 3);
}

TEST(Timer, RestartsOnlyOnARealChange) {
    FakeClock clock;
    platform::Timer timer(clock, 100);
    TickCounter counter(timer);
    timer.SetEnabled(true);

    clock.advance(60);
    timer.SetInterval(100); // same interval: the countdown goes on
    timer.SetEnabled(true); // already running: likewise
    // 60 + 40 completes the first interval. Had either call above restarted the countdown, the
    // tick would come only at 160.
    clock.advance(40);
    EXPECT_EQ(counter.ticks, 1);

    clock.advance(60);
    timer.SetInterval(200); // a new interval restarts the countdown
    // The 60 already elapsed no longer count: the tick needs the full 200 from the change, so 199
    // gives nothing and one more brings it.
    clock.advance(199);
    EXPECT_EQ(counter.ticks, 1);
    clock.advance(1);
    EXPECT_EQ(counter.ticks, 2);

    clock.advance(50);
    timer.SetEnabled(false);
    timer.SetEnabled(true); // off and on again restarts too
    // Without a restart, 50 + 199 would have passed the 200 mark and ticked here.
    clock.advance(199);
    EXPECT_EQ(counter.ticks, 2);
    clock.advance(1);
    EXPECT_EQ(counter.ticks, 3);
}

TEST(Timer, IntervalOfZeroOrLessGivesNoTicks) {
    for (int interval : {0, -5}) {
        FakeClock clock;
        platform::Timer timer(clock, interval);
        TickCounter counter(timer);
        timer.SetEnabled(true);
        clock.advance(10000);
        EXPECT_EQ(counter.ticks, 0) << interval;
        // The timer is still enabled, so a positive interval is enough to start it, with no second
        // SetEnabled.
        timer.SetInterval(100);
        clock.advance(100);
        EXPECT_EQ(counter.ticks, 1) << interval;
    }
}

// On the event loop's clock: a tick that runs a nested event loop (a modal box)
// does not hold its own timer; the next ticks come while the nested loop runs.
TEST(Timer, KeepsTickingBehindANestedLoopOpenedByItsOwnTick) {
    platform::Timer timer(platform::Clock::system(), 20);
    int ticks = 0;
    int ticksInsideTheFirst = 0;
    bool nestedLoopDone = false;
    timer.OnTimer = [&] {
        // The count goes up before the nested loop opens, so ticks that arrive inside it take this
        // branch and return; otherwise each would open a loop of its own.
        if (++ticks > 1) {
            ++ticksInsideTheFirst;
            return;
        }
        QEventLoop box;
        QTimer::singleShot(5000, &box, &QEventLoop::quit); // gives up if no tick comes
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &box, [&] {
            if (ticksInsideTheFirst >= 3)
                box.quit();
        });
        poll.start(5);
        box.exec();
        nestedLoopDone = true;
    };
    timer.SetEnabled(true);
    // The limit is longer than the nested loop's own 5000 ms, so if ticks are held back the loop
    // still ends and the count below reports it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return nestedLoopDone; }, 10000));
    EXPECT_GE(ticksInsideTheFirst, 3);

    // Disabled from inside a tick, it stays quiet.
    timer.OnTimer = [&] {
        ++ticks;
        timer.SetEnabled(false);
    };
    // Ticks of this timer need a running event loop, so none can slip in between this reading and
    // the wait.
    const int before = ticks;
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks > before; }, 5000));
    // Room for about five intervals of 20 ms, any of which would show up in the count.
    QTest::qWait(100);
    EXPECT_EQ(ticks, before + 1);
}

// ------------------------------------------------------ exception handler

class ExceptionBox : public ::testing::Test {
protected:
    ExceptionBox() {
        previous_ = platform::setMessageBoxHook(
            [this](const platform::BoxRequest& box) { boxes.push_back(box); });
    }
    // Puts the earlier hook back, because the one installed here points into this fixture and must
    // not be called once it is gone.
    ~ExceptionBox() override { platform::setMessageBoxHook(std::move(previous_)); }

    std::vector<platform::BoxRequest> boxes;

private:
    platform::MessageBoxHook previous_;
};

TEST_F(ExceptionBox, TextGetsAFullStopWhenItsLastCharacterSortsAfterIt) {
    // The last character is compared with '.' by code: letters, digits and the full-width '！'
    // (U+FF01) lie above U+002E and get a stop, while '!' (U+0021) and ')' (U+0029) lie below it.
    // A final '.' is equal and gets no second one, and empty text stays empty.
    const struct {
        const char* message;
        const char* shown;
    } cases[] = {
        {"com open error！", "com open error！."},
        {"abc", "abc."},
        {"abc.", "abc."},
        {"Error 5", "Error 5."},
        {"Failed!", "Failed!"}, // '!' sorts before '.'
        {"(x)", "(x)"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::exceptionBoxText(QString::fromUtf8(c.message)),
                  QString::fromUtf8(c.shown))
            << c.message;
}

TEST_F(ExceptionBox, GuardedHandlerStopsAndTheProgramGoesOn) {
    bool afterThrow = false;
    bool afterHandler = false;
    // The throw ends the lambda but not the caller: guarded returns normally, so one flag stays
    // false and the other is set.
    platform::guarded([&] {
        throw platform::Exception("com open error！");
        afterThrow = true;
    });
    afterHandler = true;
    EXPECT_FALSE(afterThrow);
    EXPECT_TRUE(afterHandler);

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, platform::applicationTitle());
    EXPECT_EQ(boxes[0].caption, QStringLiteral("tolvane"));
    EXPECT_EQ(boxes[0].text, QString::fromUtf8("com open error！."));
    EXPECT_EQ(boxes[0].icon, platform::BoxIcon::Error);

    // Any standard exception is shown with its text.
    platform::guarded([] { throw std::out_of_range("index 7"); });
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, QStringLiteral("index 7."));
}

TEST_F(ExceptionBox, ATimerWhoseHandlerThrewKeepsTicking) {
    FakeClock clock;
    platform::Timer timer(clock, 100);
    int ticks = 0;
    // The handler is not wrapped in guard, unlike those of the socket cases below, so this checks
    // that the timer itself contains the exception and still goes on to the next tick.
    timer.OnTimer = [&] {
        ++ticks;
        throw platform::Exception("tick failed");
    };
    timer.SetEnabled(true);
    clock.advance(300);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(boxes.size(), 3u);
}

TEST_F(ExceptionBox, ATcpSocketWhoseHandlerThrewStillDelivers) {
    QTcpServer server;
    // Port 0 lets the system pick a free port, which the client then asks the server for.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    QByteArray received;
    // Qt does not support exceptions passing out of a slot into its signal code, so the handler is
    // wrapped before it is connected.
    QObject::connect(&client, &QTcpSocket::readyRead, &client, platform::guard([&] {
        received += client.readAll();
        throw platform::Exception("read failed");
    }));
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(server.waitForNewConnection(5000));
    QTcpSocket* peer = server.nextPendingConnection();
    ASSERT_TRUE(client.waitForConnected(5000));

    peer->write("first");
    // Waiting for the first text before writing the second keeps the two from arriving as one
    // readyRead, which would give one box instead of two.
    ASSERT_TRUE(QTest::qWaitFor([&] { return received == "first"; }, 5000));
    peer->write("second");
    ASSERT_TRUE(QTest::qWaitFor([&] { return received == "firstsecond"; }, 5000));
    EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(ExceptionBox, ASocketNotifierWhoseHandlerThrewStillFires) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    QByteArray received;
    {
        // The inner scope destroys the notifier before its descriptor is closed; Qt must not go on
        // watching a closed one.
        QSocketNotifier notifier(fds[0], QSocketNotifier::Read);
        // The generic parameter pack accepts whatever arguments the activated signal passes, none
        // of which the handler needs.
        QObject::connect(&notifier, &QSocketNotifier::activated, &notifier,
                         platform::guard([&](auto&&...) {
                             char buffer[64];
                             // Reading comes before the throw: the notifier fires for as long as
                             // data is waiting, so an unread byte would set it off again and
                             // again.
                             const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
                             if (n > 0)
                                 received.append(buffer, n);
                             throw platform::Exception("poll failed");
                         }));
        ASSERT_EQ(::write(fds[1], "a", 1), 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return received == "a"; }, 5000));
        ASSERT_EQ(::write(fds[1], "b", 1), 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return received == "ab"; }, 5000));
    }
    ::close(fds[0]);
    ::close(fds[1]);
    // A lower bound, because the handler throws on each activation whatever read returned, so an
    // extra activation would add a box.
    EXPECT_GE(boxes.size(), 2u);
}

} // namespace
