// Soak driver: the real window (shown on whatever display Qt is given, offscreen
// by default) runs many request/reply exchanges over one link against a board,
// clicking the operation buttons in turn and waiting for each reply, and prints
// its resident memory at the start, along the way and at the end.
//
//   soak_driver --tcp HOST:PORT --requests N
//   soak_driver --serial DEVICE --requests N
//
// The window's log (ListBox1) keeps two lines per exchange by design. Beside the
// resident memory the driver prints the heap in use (what malloc handed out and
// was not freed) and the log's line count. Half the exchanges run with the log
// kept, then the log is cleared and the other half run with the log cleared
// every 100 exchanges: a heap that stays flat there shows that the log lines are
// all that grows.
#include "TForm1.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct Figures {
    long residentKiB;
    long heapKiB; // bytes handed out by malloc and not freed
};

Figures figures() {
    const struct mallinfo2 heap = mallinfo2();
    return {residentKiB(), static_cast<long>((heap.uordblks + heap.hblkhd) / 1024)};
}

void report(const char* link, const char* when, const Figures& f, int logLines) {
    std::printf("%s: %s: resident %ld KiB, heap in use %ld KiB, %d log lines\n", link, when,
                f.residentKiB, f.heapKiB, logLines);
    std::fflush(stdout);
}

// Runs the event loop until `done` holds or `ms` have passed.
bool waitFor(const std::function<bool()>& done, int ms) {
    if (done())
        return true;
    QEventLoop loop;
    QTimer look;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() >= ms)
            loop.quit();
    });
    look.start(2);
    loop.exec();
    return done();
}

struct Operation {
    const char* name;
    QPushButton* TForm1::*button;
    const char* success; // status text of a good reply; nullptr: none is set
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: soak_driver (--tcp HOST:PORT | --serial DEVICE) [--requests N]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    QString tcp;
    QString serialDevice;
    long requests = 2000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            usage();
        if (arg == "--tcp")
            tcp = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--serial")
            serialDevice = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--requests")
            requests = std::strtol(argv[++i], nullptr, 10);
        else
            usage();
    }
    if (tcp.isEmpty() == serialDevice.isEmpty() || requests <= 0)
        usage();
    if (!serialDevice.isEmpty())
        qputenv("TOLVANE_COM1", serialDevice.toLocal8Bit()); // "COM1" is the board's device
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tolvane"));
    TForm1 form;
    form.show();
    waitFor([] { return false; }, 200); // let the window settle

    const char* link = tcp.isEmpty() ? "serial" : "tcp";
    if (!tcp.isEmpty()) {
        const int colon = tcp.lastIndexOf(QLatin1Char(':'));
        form.Edit2->setText(tcp.left(colon));
        form.Edit1->setText(tcp.mid(colon + 1));
        form.BitBtn3->click();
        if (!waitFor([&] { return form.state.tcp_connected; }, 10000)) {
            std::fprintf(stderr, "soak: no TCP connection to %s\n", qPrintable(tcp));
            return 1;
        }
    } else {
        form.ComboBox2->SetItemIndex(0);
        form.BitBtn2->click();
        if (!form.Comm1.PortOpen()) {
            std::fprintf(stderr, "soak: %s did not open\n", qPrintable(serialDevice));
            return 1;
        }
    }

    const Operation operations[] = {
        {"read state", &TForm1::Button7, "Read ok!"},
        {"read version", &TForm1::R, nullptr},
        {"relay on", &TForm1::Button5, "On Relay Successful!"},
        {"reset", &TForm1::Button4, "Reset Device Successful!"},
    };
    form.CheckBox33->setChecked(true);
    form.CheckBox35->setChecked(true);

    long good = 0;
    long bad = 0;
    // One exchange: click, then wait until the reply has been shown and the
    // response timer stopped, or "time out!" is on the status line.
    const auto exchange = [&](long n) {
        const Operation& op = operations[n % std::size(operations)];
        const int linesBefore = form.ListBox1->count();
        (form.*op.button)->click();
        const bool answered = waitFor(
            [&] {
                return (!form.Timer1.Enabled() && form.ListBox1->count() >= linesBefore + 2) ||
                       form.Label1->Caption() == QLatin1String("time out!");
            },
            5000);
        const bool ok =
            answered && form.ListBox1->count() == linesBefore + 2 &&
            (op.success == nullptr || form.Label1->Caption() == QLatin1String(op.success));
        if (ok) {
            ++good;
        } else {
            ++bad;
            std::fprintf(stderr, "soak: %s #%ld failed: status \"%s\"\n", op.name, n,
                         qUtf8Printable(form.Label1->Caption()));
        }
    };

    // A few exchanges first, so that the start figure holds what any first
    // exchange allocates once (fonts, text layout, the socket's buffers).
    const long warmUp = std::min<long>(20, requests / 10);
    for (long n = 0; n < warmUp; ++n)
        exchange(n);
    good = bad = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    long n = warmUp;

    // Phase 1: the log keeps every line, as in use.
    const long keptRequests = requests / 2;
    const Figures start = figures();
    const int startLines = form.ListBox1->count();
    std::printf("%s: phase 1, %ld exchanges, the log kept\n", link, keptRequests);
    report(link, "at the start", start, startLines);
    for (long done = 1; done <= keptRequests; ++done, ++n) {
        exchange(n);
        if (done % std::max<long>(1, keptRequests / 4) == 0 && done < keptRequests)
            report(link, ("after " + std::to_string(done) + " exchanges").c_str(), figures(),
                   form.ListBox1->count());
    }
    const Figures end = figures();
    const int newLines = form.ListBox1->count() - startLines;
    report(link, "at the end", end, form.ListBox1->count());
    std::printf("%s: growth: resident %+ld KiB, heap in use %+ld KiB, for %d new log lines "
                "(%.0f heap bytes a line)\n",
                link, end.residentKiB - start.residentKiB, end.heapKiB - start.heapKiB, newLines,
                newLines > 0 ? 1024.0 * static_cast<double>(end.heapKiB - start.heapKiB) / newLines
                             : 0.0);

    // Without the log lines the heap goes back to about where it started (the
    // list keeps the room it grew); the resident figure only partly, as freed
    // pages need not return to the system.
    const auto clearLog = [&] {
        form.ListBox1->clear();
        waitFor([] { return false; }, 20);
        malloc_trim(0);
        return figures();
    };
    const Figures cleared = clearLog();
    std::printf("%s: log cleared: resident %ld KiB (%+ld against the start), heap in use %ld KiB "
                "(%+ld against the start)\n",
                link, cleared.residentKiB, cleared.residentKiB - start.residentKiB, cleared.heapKiB,
                cleared.heapKiB - start.heapKiB);

    // Phase 2: as many exchanges again, the log cleared every 100: whatever an
    // exchange kept besides its log lines would pile up here.
    const long clearedRequests = requests - keptRequests;
    std::printf("%s: phase 2, %ld exchanges, the log cleared every 100\n", link, clearedRequests);
    Figures last = cleared;
    for (long done = 1; done <= clearedRequests; ++done, ++n) {
        exchange(n);
        if (done % 100 == 0 || done == clearedRequests) {
            last = clearLog();
            if (done % std::max<long>(100, clearedRequests / 4 / 100 * 100) == 0 ||
                done == clearedRequests)
                report(link, ("after " + std::to_string(done) + " exchanges, log cleared").c_str(),
                       last, form.ListBox1->count());
        }
    }
    std::printf("%s: phase 2 growth: resident %+ld KiB, heap in use %+ld KiB\n", link,
                last.residentKiB - cleared.residentKiB, last.heapKiB - cleared.heapKiB);

    const double seconds = elapsed.elapsed() / 1000.0;
    std::printf("%s: %ld exchanges in %.1f s (%.1f ms each), %ld good, %ld failed\n", link,
                requests, seconds, 1000.0 * seconds / static_cast<double>(requests), good, bad);
    std::fflush(stdout);
    return bad == 0 ? 0 : 1;
}
