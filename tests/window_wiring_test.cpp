// The window's wiring: buttons reach the operations, the serial component's
// receive event reaches the reply gatherer, and the outcome lands in the
// window's controls. Driven with recording serial calls and a fake clock.
#include "TForm1.h"
#include "fake_clock.h"
#include "fake_serial_calls.h"
#include "message_box.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testing_support::FakeClock;
using testing_support::FakeSerialCalls;

// Each test gets a fresh window on its own clock and serial fake. A test clicks real buttons,
// moves time by hand and then reads both sides: what the fake recorded and what the controls show.
// Message boxes are caught by a hook, so a test can count them and compare their text.
class WindowWiring : public ::testing::Test {
protected:
    void SetUp() override {
        // The hook captures this fixture and is not tied to the fixture's lifetime, so TearDown
        // must put the previous one back before boxes is destroyed. Boxes raised while the form is
        // being constructed come before the hook and are not recorded.
        previousHook = platform::setMessageBoxHook(
            [this](const platform::BoxRequest& box) { boxes.push_back(box); });
    }
    void TearDown() override { platform::setMessageBoxHook(previousHook); }

    void openSerial() {
        form.BitBtn2->click();
        ASSERT_TRUE(form.Comm1.PortOpen());
        // Clearing after the open keeps the opening calls out of what a test checks next.
        serial->clearLog();
    }
    // The board answers: the next poll finds the bytes, the gather tick takes them.
    void reply(const std::vector<std::uint8_t>& bytes) {
        // Queued bytes do nothing until the clock moves. Two separate steps are needed because the
        // poll and the gather tick follow one another; a test that looks after the first step is
        // too early for the outcome.
        serial->queueReceive(bytes);
        clock.advance(100); // poll
        clock.advance(100); // gather
    }

    FakeClock clock;
    // Shared with the form, so the test scripts and inspects the same object the window talks to.
    // It and the clock are declared before form, whose initialiser uses both.
    std::shared_ptr<FakeSerialCalls> serial = std::make_shared<FakeSerialCalls>();
    TForm1 form{clock, serial};
    std::vector<platform::BoxRequest> boxes;
    platform::MessageBoxHook previousHook;
};

TEST_F(WindowWiring, OpeningTheSerialPortUsesTheChosenPortAndLocksTheTcpButton) {
    form.ComboBox2->SetItemIndex(2);
    form.BitBtn2->click();
    ASSERT_FALSE(serial->calls.empty());
    EXPECT_EQ(serial->calls.front(), "open COM3");
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("CLOSE"));
    EXPECT_EQ(form.BitBtn2->FontColor(), QColor(Qt::red));
    EXPECT_FALSE(form.BitBtn3->isEnabled());
    // The locked TCP button must look locked: the window's black captions leave the
    // style's disabled grey alone.
    EXPECT_NE(form.BitBtn3->palette().color(QPalette::Disabled, QPalette::ButtonText),
              QColor(Qt::black));
    ASSERT_FALSE(serial->statesSet.empty());
    EXPECT_EQ(serial->statesSet.back().BaudRate, 9600u); // "9600" is only text, no item

    // The same button closes an open port, and its caption then reads OPEN, not the starting "Open
    // com".
    form.BitBtn2->click();
    EXPECT_FALSE(form.Comm1.PortOpen());
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("OPEN"));
    EXPECT_TRUE(form.BitBtn3->isEnabled());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(WindowWiring, EveryPortEntryOpensItsOwnPort) {
    // Entry i opens COM(i + 1), the last four entries included, whatever was open before.
    for (int entry = 0; entry < form.ComboBox2->count(); ++entry) {
        SCOPED_TRACE(entry);
        // Without this, calls.front() would still be the first round's "open COM1".
        serial->clearLog();
        form.ComboBox2->SetItemIndex(entry);
        form.BitBtn2->click(); // open
        ASSERT_FALSE(serial->calls.empty());
        EXPECT_EQ(serial->calls.front(), "open COM" + std::to_string(entry + 1));
        form.BitBtn2->click(); // close
    }
}

TEST_F(WindowWiring, PortTypedIntoTheBoxReopensThePortUsedBefore) {
    // A typed text selects no entry: the port is left as it was (COM2 after start).
    struct Step {
        int entry; // -1: a text typed over the entry
        const char* opened;
    };
    // The second typed step shows that the last port used is kept, not the starting one: after
    // entry 12 opens COM13, typing must give COM13 again and not COM2.
    const Step steps[] = {{-1, "open COM2"}, {12, "open COM13"}, {-1, "open COM13"}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.entry);
        serial->clearLog();
        if (step.entry < 0) {
            // Selecting first makes the keys replace the old text instead of adding to it.
            form.ComboBox2->lineEdit()->selectAll();
            QTest::keyClicks(form.ComboBox2->lineEdit(), QStringLiteral("COM9x"));
            ASSERT_EQ(form.ComboBox2->ItemIndex(), -1);
        } else {
            form.ComboBox2->SetItemIndex(step.entry);
        }
        form.BitBtn2->click(); // open
        ASSERT_FALSE(serial->calls.empty());
        EXPECT_EQ(serial->calls.front(), step.opened);
        form.BitBtn2->click(); // close
    }
}

TEST_F(WindowWiring, ReadStateGoesOutOnTheSerialLineAndTheReplyTicksTheBoxes) {
    openSerial();
    form.Button7->click();
    // The byte before the closing 16 is the XOR of those after 68: 01 ^ A7 ^ 01 ^ 00 = A7.
    EXPECT_EQ(serial->written, (std::vector<std::uint8_t>{0x68, 0x01, 0xA7, 0x01, 0x00, 0xA7, 0x16}));
    EXPECT_EQ(form.Edit4->text(), QStringLiteral("68 01 A7 01 00 A7 16"));
    EXPECT_TRUE(form.Timer1.Enabled());

    reply({0x68, 0x01, 0x00, 0x02, 0xF5, 0xFC, 0x0A, 0x16});
    EXPECT_EQ(form.Label1->Caption(), QStringLiteral("Read ok!"));
    EXPECT_EQ(form.Edit5->text(), QStringLiteral("68 01 00 02 F5 FC 0A 16"));
    const QCheckBox* boxesInOrder[] = {form.CheckBox1, form.CheckBox2, form.CheckBox3, form.CheckBox4,
                                       form.CheckBox5, form.CheckBox6, form.CheckBox7, form.CheckBox8};
    // A clear bit ticks its box, lowest bit first, four boxes to a data byte. The low half of F5
    // is 0101, giving off, on, off, on; that of FC is 1100, giving on, on, off, off.
    const bool expected[] = {false, true, false, true, true, true, false, false};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(boxesInOrder[k]->isChecked(), expected[k]) << boxesInOrder[k]->text().toStdString();
    ASSERT_EQ(form.ListBox1->count(), 2);
    EXPECT_EQ(form.ListBox1->ItemIndex(), 1);
    EXPECT_FALSE(form.Timer1.Enabled());
    clock.advance(2000);
    EXPECT_EQ(form.Label1->Caption(), QStringLiteral("Read ok!")); // no "time out!" after a good reply
}

TEST_F(WindowWiring, SetBaudrateSuccessMovesTheOpenPortToTheNewRate) {
    openSerial();
    form.ComboBox1->SetItemIndex(5);
    form.Button3->click();
    // Entry 5 travels as the data byte 05, which makes the check byte 01 ^ A1 ^ 01 ^ 05 = A4.
    EXPECT_EQ(serial->written, (std::vector<std::uint8_t>{0x68, 0x01, 0xA1, 0x01, 0x05, 0xA4, 0x16}));
    reply({0x68, 0x01, 0x00, 0x01, 0x00, 0x00, 0x16});
    EXPECT_EQ(form.Label1->Caption(), QStringLiteral("Set Baudrate Successful!"));
    EXPECT_EQ(form.ComboBox3->ItemIndex(), 5);
    ASSERT_FALSE(serial->statesSet.empty());
    // The last state set counts, since opening the port may have set an earlier rate.
    EXPECT_EQ(serial->statesSet.back().BaudRate, 115200u);
}

TEST_F(WindowWiring, NoLinkOpenAsksToConnectFirst) {
    form.R->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Please connect first!"));
    EXPECT_TRUE(form.Edit4->text().isEmpty());
    EXPECT_EQ(form.ListBox1->count(), 0);
    // The command is remembered although nothing was sent, listed or timed.
    EXPECT_EQ(form.state.last_command, 0xA6);
    EXPECT_FALSE(form.Timer1.Enabled());
}

TEST_F(WindowWiring, FailedOpenShowsTheErrorAndLeavesTheButtonsAlone) {
    serial->failOpen = true;
    form.BitBtn2->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("com open error！."));
    EXPECT_EQ(boxes[0].icon, platform::BoxIcon::Error);
    EXPECT_EQ(boxes[0].caption, platform::applicationTitle());
    // Still the starting caption: a failed open does not pass through the OPEN and CLOSE texts.
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("Open com"));
    EXPECT_TRUE(form.BitBtn3->isEnabled());
    EXPECT_FALSE(form.Comm1.PortOpen());
}

TEST_F(WindowWiring, PortTextThatIsNotANumberShowsTheConversionError) {
    // A well-formed address leaves the port text as the one bad input.
    form.Edit2->setText(QStringLiteral("127.0.0.1"));
    form.Edit1->setText(QStringLiteral("abc"));
    form.BitBtn3->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("'abc' is not a valid integer value."));
    EXPECT_FALSE(form.ClientSocket1.Active());
    EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("Connect TCP"));
}

} // namespace
