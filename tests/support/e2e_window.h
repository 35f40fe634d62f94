// The real window for end-to-end tests against tolvane-board: TForm1 as the program
// builds it (event-loop clock, the system's serial calls, the real TCP client), with a
// record of what happened between two looks of the test, and the walk through every
// device operation that both links must pass.
#pragma once

#include "TForm1.h"
#include "board_process.h"
#include "fake_relay_window.h" // BoxCapture, readable QStrings in failure messages
#include "frame.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace testing_support {

// How long a test waits for something that should take a fraction of a second.
inline constexpr int kE2eWaitMs = 5000;

// TForm1 noting every status-line text (and when it was set), every TCP read event
// (whether a gather period was running when it came), every serial receive event
// with the number of bytes it appended, what each gather tick found in the reply
// buffer, the highest rx_count any read left, and when bytes last came in.
class WatchedForm : public TForm1 {
public:
    struct Chunk {
        qint64 atMs;
        int bytes;
    };

    WatchedForm() : TForm1(platform::Clock::system(), systemSerialCalls()) {
        clock.start();
        auto read = ClientSocket1.OnRead;
        ClientSocket1.OnRead = [this, read](platform::TClientSocket* socket) {
            tcpReads.push_back(Timer2.Enabled());
            read(socket);
            noteInput();
        };
        auto receive = Comm1.OnReceiveData;
        Comm1.OnReceiveData = [this, receive](TComm* comm) {
            const int before = state.rx_count;
            const qint64 at = clock.elapsed();
            receive(comm);
            serialChunks.push_back({at, state.rx_count - before});
            noteInput();
        };
        auto gather = Timer2.OnTimer;
        Timer2.OnTimer = [this, gather] {
            gatherTicks.push_back(state.rx_count);
            gather();
        };
    }

    void SetStatusText(const QString& text) override {
        statuses << text;
        statusTimes.push_back(clock.elapsed());
        TForm1::SetStatusText(text);
    }

    QString status() const { return Label1->Caption(); }
    int timeOuts() const { return static_cast<int>(statuses.count(QStringLiteral("time out!"))); }
    QStringList log() const {
        QStringList lines;
        for (int row = 0; row < ListBox1->count(); ++row)
            lines << ListBox1->item(row)->text();
        return lines;
    }

    QElapsedTimer clock;
    QStringList statuses;
    std::vector<qint64> statusTimes;
    std::vector<bool> tcpReads; // per read event: a gather period was running
    std::vector<Chunk> serialChunks;
    std::vector<int> gatherTicks; // rx_count when each gather period ended
    int highestRxCount = 0;       // after any TCP read or serial receive event
    qint64 lastInputMs = -1;      // when the latest of those events came

    // Milliseconds since bytes last came in over either link (since creation if never).
    qint64 quietMs() const { return clock.elapsed() - std::max<qint64>(lastInputMs, 0); }

private:
    void noteInput() {
        highestRxCount = std::max(highestRxCount, state.rx_count);
        lastInputMs = clock.elapsed();
    }
};

inline QString requestText(int id, std::uint8_t code, std::uint8_t parameter) {
    const auto frame = relay::buildRequest(static_cast<std::uint8_t>(id), code, parameter);
    return QString::fromStdString(relay::frame_text(frame.data(), frame.size()));
}

inline QString replyText(int id, std::uint8_t status, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> frame = {relay::kFrameStart, static_cast<std::uint8_t>(id), status,
                                       static_cast<std::uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(relay::xorOf(frame.data() + 1, frame.size() - 1));
    frame.push_back(relay::kFrameEnd);
    return QString::fromStdString(relay::frame_text(frame.data(), frame.size()));
}

// Clicks an operation button and waits until the reply has been taken (the response
// timer stopped); false when the window is still waiting after kE2eWaitMs.
inline bool exchange(WatchedForm& form, QAbstractButton* button) {
    button->click();
    return waitUntil([&form] { return !form.Timer1.Enabled(); }, kE2eWaitMs);
}

inline std::vector<bool> ticks(std::initializer_list<QCheckBox*> boxes) {
    std::vector<bool> result;
    for (QCheckBox* box : boxes)
        result.push_back(box->isChecked());
    return result;
}

// Every device operation in turn over the open link, against a fresh board (ID 1,
// version "TOLVANE-B V1.0", relays off) whose inputs 1 and 3 are on: each request and
// reply shown and logged, the status text, and the effect in the window and on the board.
inline void checkEveryOperation(WatchedForm& form, BoardProcess& board) {
    struct Step {
        const char* name;
        std::function<void()> prepare;
        QPushButton* TForm1::*button;
        QString request;
        QString reply;
        QString status;
        std::function<void()> check;
    };
    const std::vector<std::uint8_t> version = {'T', 'O', 'L', 'V', 'A', 'N', 'E', '-',
                                               'B', ' ', 'V', '1', '.', '0', 0,   0};
    const std::vector<Step> steps = {
        {"Read Version", [] {}, &TForm1::R, requestText(1, 0xA6, 0), replyText(1, 0, version),
         QString(), [&] { EXPECT_EQ(form.Label7->Caption(), QStringLiteral("TOLVANE-B V1.0")); }},
        {"On Relay with OUT0 and OUT2",
         [&] {
             form.CheckBox33->setChecked(true);
             form.CheckBox35->setChecked(true);
             form.RadioGroup1->SetItemIndex(0);
         },
         &TForm1::Button5, requestText(1, 0xA2, 0x05), replyText(1, 0, {0}),
         QStringLiteral("On Relay Successful!"),
         [&] { EXPECT_EQ(board.stateField(QStringLiteral("relays")), QStringLiteral("0x5")); }},
        {"Off Relay with OUT0",
         [&] {
             form.CheckBox35->setChecked(false);
             form.RadioGroup1->SetItemIndex(1);
         },
         &TForm1::Button5, requestText(1, 0xA3, 0x01), replyText(1, 0, {0}),
         QStringLiteral("Off Relay Successful!"),
         [&] { EXPECT_EQ(board.stateField(QStringLiteral("relays")), QStringLiteral("0x4")); }},
        {"Read State",
         [&] {
             // Left over from before: the request clears them.
             form.CheckBox1->setChecked(true);
             form.CheckBox5->setChecked(true);
         },
         &TForm1::Button7, requestText(1, 0xA7, 0), replyText(1, 0, {0xF5, 0xFB}),
         QStringLiteral("Read ok!"),
         [&] {
             EXPECT_EQ(ticks({form.CheckBox1, form.CheckBox2, form.CheckBox3, form.CheckBox4}),
                       (std::vector<bool>{false, true, false, true}));
             EXPECT_EQ(ticks({form.CheckBox5, form.CheckBox6, form.CheckBox7, form.CheckBox8}),
                       (std::vector<bool>{false, false, true, false}));
         }},
        {"Set Baudrate 115200", [&] { form.ComboBox1->SetItemIndex(5); }, &TForm1::Button3,
         requestText(1, 0xA1, 5), replyText(1, 0, {0}), QStringLiteral("Set Baudrate Successful!"),
         [&] {
             EXPECT_EQ(form.ComboBox3->ItemIndex(), 5);
             EXPECT_EQ(form.ComboBox3->Text(), QStringLiteral("115200"));
             EXPECT_EQ(form.Comm1.BaudRate(), TBaudRate::br115200);
             EXPECT_EQ(board.stateField(QStringLiteral("baud")), QStringLiteral("5"));
         }},
        // The board answers from its new ID; the window does not look at the address.
        {"Set ID 9", [&] { form.sp->SetValue(9); }, &TForm1::Button1, requestText(1, 0xA0, 9),
         replyText(9, 0, {0}), QStringLiteral("Set ID Successful!"),
         [&] {
             EXPECT_EQ(form.SpinEdit4->Value(), 9);
             EXPECT_EQ(board.stateField(QStringLiteral("id")), QStringLiteral("9"));
         }},
        // Addressed to the new ID, which the board answers.
        {"Reset Devicee", [] {}, &TForm1::Button4, requestText(9, 0xA8, 0), replyText(9, 0, {0}),
         QStringLiteral("Reset Device Successful!"),
         [&] { EXPECT_EQ(board.stateField(QStringLiteral("relays")), QStringLiteral("0x0")); }},
    };

    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.prepare();
        const QStringList logBefore = form.log();
        const int timeOutsBefore = form.timeOuts();
        ASSERT_TRUE(exchange(form, form.*step.button)) << "no reply taken";
        EXPECT_EQ(form.Edit4->text(), step.request);
        EXPECT_EQ(form.Edit5->text(), step.reply);
        EXPECT_EQ(form.status(), step.status);
        EXPECT_EQ(form.log(), logBefore + QStringList({step.request, step.reply}));
        EXPECT_EQ(form.ListBox1->ItemIndex(), form.ListBox1->count() - 1);
        EXPECT_EQ(form.timeOuts(), timeOutsBefore);
        step.check();
    }
}

// "Reset Devicee", then "Read State" before the reset's reply arrives: that reply
// (one data byte) is shown but not taken as the state, the wait goes on, and the
// state reply that follows is. `resetRequestSeen` tells when the board has the
// reset request.
inline void checkLateResetReplyNotTakenAsState(WatchedForm& form, BoardProcess& board,
                                               const std::function<bool()>& resetRequestSeen) {
    form.SpinEdit1->SetValue(3000); // the state reply comes late on purpose
    ASSERT_EQ(board.command(QStringLiteral("inputs 0001")), QStringLiteral("ok"));
    ASSERT_EQ(board.command(QStringLiteral("fault once delay:300")), QStringLiteral("ok"));
    form.Button4->click();
    ASSERT_TRUE(waitUntil(resetRequestSeen, kE2eWaitMs));
    ASSERT_EQ(board.command(QStringLiteral("fault once delay:800")), QStringLiteral("ok"));
    form.Button7->click();
    const QString resetReply = replyText(1, 0, {0});
    ASSERT_TRUE(waitUntil([&] { return form.Edit5->text() == resetReply; }, kE2eWaitMs));
    QTest::qWait(150);
    EXPECT_EQ(form.status(), QString());
    for (QCheckBox* box : {form.CheckBox1, form.CheckBox2, form.CheckBox3, form.CheckBox4,
                           form.CheckBox5, form.CheckBox6, form.CheckBox7, form.CheckBox8})
        EXPECT_FALSE(box->isChecked()) << box->text().toStdString();
    EXPECT_TRUE(form.Timer1.Enabled());

    ASSERT_TRUE(waitUntil([&] { return form.status() == "Read ok!"; }, kE2eWaitMs));
    EXPECT_EQ(form.Edit5->text(), replyText(1, 0, {0xFE, 0xFF}));
    EXPECT_TRUE(form.CheckBox1->isChecked());
    for (QCheckBox* box : {form.CheckBox2, form.CheckBox3, form.CheckBox4, form.CheckBox5,
                           form.CheckBox6, form.CheckBox7, form.CheckBox8})
        EXPECT_FALSE(box->isChecked()) << box->text().toStdString();
    EXPECT_FALSE(form.Timer1.Enabled());
    EXPECT_EQ(form.timeOuts(), 0);
}

} // namespace testing_support
