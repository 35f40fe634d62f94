// Fuzz target of every road that bytes from outside take into the window: the
// serial feeder (Comm1's poll and Comm1ReceiveData, on recording serial calls),
// the TCP feeder (ClientSocket1Read on a real loopback connection), the gather
// timer and the reply check and dispatch into the operations' success handlers.
//
// The input is a small program run against one real TForm1 on a fake clock:
// byte chunks for either link, clock advances of any length between them (so
// gather ticks and serial polls fall anywhere), the pending operation
// (last_command), button presses, driver quirks and link toggles. Message boxes
// are answered by a hook that may let time pass while the box is "open", as the
// real modal loop does. Beyond the sanitizers, the harness checks after every
// step that the receive count stays inside the reply buffer.
//
// Built as a libFuzzer program with clang (TOLVANE_FUZZ) and, with any
// compiler, as a replay program that runs the committed corpus (replay_main.cpp).
#include "TForm1.h"
#include "fake_clock.h"
#include "fake_serial_calls.h"
#include "frame.h"
#include "message_box.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::FakeClock;
using testing_support::FakeSerialCalls;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "reply_path_fuzz: %s (errno %d)\n", what, errno);
    std::abort();
}

// Hands out the input byte by byte; zeros once it runs dry.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    int word() { return byte() | (byte() << 8); }
    std::vector<std::uint8_t> bytes(std::size_t count) {
        const std::size_t n = std::min(count, size_ - std::min(pos_, size_));
        std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

class Harness {
public:
    Harness() : serial_(std::make_shared<FakeSerialCalls>()), form_(clock_, serial_) {
        platform::setMessageBoxHook([this](const platform::BoxRequest&) { boxOpen(); });
        connectTcp();
    }

    void run(const std::uint8_t* data, std::size_t size) {
        Input input(data, size);
        input_ = &input;
        reset(input.byte());
        form_.state.last_command = input.byte();
        while (!input.empty()) {
            step(input);
            checkInvariants();
        }
        // Whatever was gathered last is taken too.
        advance(300);
        checkInvariants();
        input_ = nullptr;
        if (trace_)
            std::fprintf(stderr, "status \"%s\", received \"%s\", %d log lines, %ld boxes\n",
                         qUtf8Printable(form_.Label1->Caption()),
                         qUtf8Printable(form_.Edit5->text()), form_.ListBox1->count(), boxesShown_);
        QCoreApplication::processEvents();
    }

private:
    enum Op : std::uint8_t {
        SerialChunk,
        TcpChunk,
        Tick,
        LongTick,
        SetLastCommand,
        PressButton,
        DriverQuirk,
        ToggleSerial,
        ToggleTcpFlag,
        WellFormedReply,
        OpCount
    };

    void step(Input& in) {
        switch (in.byte() % OpCount) {
        case SerialChunk: {
            const auto chunk = in.bytes(in.byte());
            serial_->receiveQueue.insert(serial_->receiveQueue.end(), chunk.begin(), chunk.end());
            break;
        }
        case TcpChunk:
            tcpDelivers(in.bytes(static_cast<std::size_t>(in.word() % 1200)));
            break;
        case Tick:
            advance(in.byte());
            break;
        case LongTick:
            advance(in.byte() * 20);
            break;
        case SetLastCommand:
            form_.state.last_command = in.byte();
            break;
        case PressButton:
            pressButton(in);
            break;
        case DriverQuirk:
            driverQuirk(in);
            break;
        case ToggleSerial:
            form_.serialLink->BitBtn2Click();
            break;
        case ToggleTcpFlag:
            // The client stays connected; only the window's idea of it changes,
            // which decides where requests go and whether "Please connect first!" shows.
            form_.state.tcp_connected = !form_.state.tcp_connected;
            break;
        case WellFormedReply:
            wellFormedReply(in);
            break;
        }
    }

    // A frame that passes the checks (unless told to spoil one byte), so that
    // runs reach the success handlers without having to find the check byte.
    void wellFormedReply(Input& in) {
        const std::uint8_t how = in.byte();
        const std::uint8_t status = (how & 0x10) ? in.byte() : relay::status::Ok;
        const std::size_t n = in.byte() % 40;
        std::vector<std::uint8_t> frame{relay::kFrameStart, in.byte(), status,
                                        static_cast<std::uint8_t>(n)};
        const auto payload = in.bytes(n);
        frame.insert(frame.end(), payload.begin(), payload.end());
        frame.resize(4 + n);
        frame.push_back(relay::xorOf(frame.data() + 1, frame.size() - 1));
        frame.push_back(relay::kFrameEnd);
        if (how & 0x20)
            frame[in.byte() % frame.size()] ^= static_cast<std::uint8_t>(in.byte() | 1);
        if (how & 0x01)
            tcpDelivers(frame);
        else
            serial_->receiveQueue.insert(serial_->receiveQueue.end(), frame.begin(), frame.end());
    }

    void pressButton(Input& in) {
        const std::uint8_t which = in.byte();
        const std::uint8_t setting = in.byte();
        form_.sp->SetValue(1 + setting % 254);
        form_.ComboBox1->SetItemIndex(static_cast<int>(setting % 7) - 1);
        form_.CheckBox33->setChecked(setting & 0x01);
        form_.CheckBox34->setChecked(setting & 0x02);
        form_.CheckBox35->setChecked(setting & 0x04);
        form_.CheckBox36->setChecked(setting & 0x08);
        form_.RadioGroup1->SetItemIndex((setting & 0x10) ? 1 : 0);
        app::DeviceOperations& ops = *form_.operations;
        switch (which % 6) {
        case 0:
            ops.Button1Click();
            break;
        case 1:
            ops.Button3Click();
            break;
        case 2:
            ops.Button5Click();
            break;
        case 3:
            ops.RClick();
            break;
        case 4:
            ops.Button7Click();
            break;
        case 5:
            ops.Button4Click();
            break;
        }
    }

    // Drivers that report more (or fewer) bytes than a read then delivers, an
    // overfull queue, failing reads and error queries.
    void driverQuirk(Input& in) {
        const std::uint8_t how = in.byte();
        switch (how & 0x07) {
        case 0:
            serial_->reportedQueued = -1;
            serial_->readLimit = -1;
            break;
        case 1:
            serial_->reportedQueued = in.word();
            break;
        case 2:
            serial_->reportedQueued = 4096 + (how >> 3);
            break;
        case 3:
            serial_->readLimit = in.byte();
            break;
        case 4:
            serial_->receiveQueue.insert(serial_->receiveQueue.end(), 4000 + in.byte(), in.byte());
            break;
        }
        serial_->failRead = how & 0x08;
        serial_->failClearError = how & 0x10;
        serial_->failModemStatus = how & 0x20;
        serial_->errorFlags = (how & 0x40) ? serial::CE_FRAME : 0;
    }

    // A modal box is up: the event loop goes on behind it, so time may pass.
    void boxOpen() {
        ++boxesShown_;
        if (input_ == nullptr || boxDepth_ > 4)
            return;
        const std::uint8_t wait = input_->byte();
        if (wait & 0x80) {
            ++boxDepth_;
            advance(wait & 0x7F);
            --boxDepth_;
        }
    }

    void advance(int ms) { clock_.advance(ms); }

    void checkInvariants() const {
        const relay::ExchangeState& s = form_.state;
        if (s.rx_count < 0 || s.rx_count >= relay::kRxBufferSize)
            die("rx_count outside the reply buffer");
        if (s.frame_length > static_cast<std::uint32_t>(relay::kRxBufferSize))
            die("frame_length beyond the reply buffer");
    }

    void reset(std::uint8_t setup) {
        relay::ExchangeState& s = form_.state;
        form_.Timer1.SetEnabled(false);
        form_.Timer2.SetEnabled(false);
        s.rx_count = 0;
        s.frame_length = 0;
        s.tx_frame.clear();
        s.tcp_connected = true;
        form_.ListBox1->clear();
        form_.Edit4->clear();
        form_.Edit5->clear();
        form_.SpinEdit4->SetValue(1);
        form_.ComboBox3->SetItemIndex(-1);

        const bool wantSerial = setup & 0x01;
        if (form_.Comm1.PortOpen() != wantSerial)
            form_.serialLink->BitBtn2Click();
        s.tcp_connected = !(setup & 0x02);
        serial_->clearLog();
        serial_->receiveQueue.clear();
        serial_->reportedQueued = -1;
        serial_->readLimit = -1;
        serial_->failRead = serial_->failClearError = serial_->failModemStatus = false;
        serial_->errorFlags = 0;
        drainTcp();
    }

    // The board's side of the TCP link sends a chunk; it waits in the client's
    // socket when ClientSocket1Read runs, as after a read event.
    // An empty chunk is a read event that finds nothing waiting.
    void tcpDelivers(const std::vector<std::uint8_t>& chunk) {
        std::size_t sent = 0;
        while (sent < chunk.size()) {
            const ssize_t n = ::send(peer_, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                die("send to the client failed");
            sent += static_cast<std::size_t>(n);
        }
        QElapsedTimer waited;
        waited.start();
        while (form_.ClientSocket1.ReceiveLength() < static_cast<int>(chunk.size())) {
            if (waited.elapsed() > 5000)
                die("loopback bytes did not arrive");
        }
        form_.tcpLink->ClientSocket1Read(&form_.ClientSocket1);
    }

    void drainTcp() {
        std::uint8_t scratch[4096];
        while (form_.ClientSocket1.ReceiveLength() > 0)
            form_.ClientSocket1.ReceiveBuf(scratch, sizeof scratch);
        while (::recv(peer_, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
        }
    }

    void connectTcp() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            die("no loopback listener");
        form_.Edit1->setText(QString::number(ntohs(address.sin_port)));
        form_.Edit2->setText(QStringLiteral("127.0.0.1"));
        form_.tcpLink->BitBtn3Click();
        QElapsedTimer waited;
        waited.start();
        while (!form_.state.tcp_connected && waited.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (!form_.state.tcp_connected)
            die("the window did not connect");
        peer_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        if (peer_ < 0)
            die("accept failed");
        // Each chunk leaves at once, not held back for the client's acknowledgement.
        const int noDelay = 1;
        ::setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        // From here on the harness calls the read handler itself, once per chunk.
        form_.ClientSocket1.OnRead = nullptr;
    }

    FakeClock clock_;
    std::shared_ptr<FakeSerialCalls> serial_;
    TForm1 form_;
    int peer_ = -1;
    Input* input_ = nullptr;
    int boxDepth_ = 0;
    long boxesShown_ = 0;
    const bool trace_ = qEnvironmentVariableIsSet("REPLY_PATH_FUZZ_TRACE");
};

Harness* harness = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int qtArgc = 1;
    static char name[] = "reply_path_fuzz";
    static char* qtArgv[] = {name, nullptr};
    static QApplication app(qtArgc, qtArgv);
    QApplication::setApplicationName(QStringLiteral("tolvane"));
    harness = new Harness;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harness->run(data, size);
    return 0;
}
