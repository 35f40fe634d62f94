// The smallest Qt Widgets window that does the tool's job, for the benchmark to
// hold the tool against: a button that sends one request frame and a label that
// shows the bytes that come back, the moment they come (no gathering, no polling).
//
//   bench-reference [--tcp HOST:PORT | --serial PATH]
//
// Without a link it is just the window. The window has the tool's place and size.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QWidget>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

// "On Relay" for no relay, to device 1: the tool's "Start" with no box ticked.
constexpr unsigned char kRequest[] = {0x68, 0x01, 0xA2, 0x01, 0x00, 0xA2, 0x16};

int connectTcp(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return -1;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &target.sin_addr) != 1)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
        return -1;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

int openSerial(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios line{};
    if (tcgetattr(fd, &line) == 0) {
        cfmakeraw(&line);
        cfsetspeed(&line, B9600);
        tcsetattr(fd, TCSANOW, &line);
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    int link = -1;
    if (argc == 3 && std::strcmp(argv[1], "--tcp") == 0)
        link = connectTcp(argv[2]);
    else if (argc == 3 && std::strcmp(argv[1], "--serial") == 0)
        link = openSerial(argv[2]);
    else if (argc != 1) {
        std::fprintf(stderr, "usage: bench-reference [--tcp HOST:PORT | --serial PATH]\n");
        return 2;
    }
    if (argc == 3 && link < 0) {
        std::fprintf(stderr, "bench-reference: %s %s: %s\n", argv[1], argv[2],
                     std::strerror(errno));
        return 1;
    }

    QWidget window;
    window.setWindowTitle(QStringLiteral("bench reference"));
    auto* send = new QPushButton(QStringLiteral("Send"), &window);
    send->setGeometry(16, 16, 100, 30);
    auto* reply = new QLabel(&window);
    reply->setGeometry(16, 64, 480, 20);

    // Each reply is numbered, so the same bytes twice still make a new picture.
    int requests = 0;
    QString received;
    QObject::connect(send, &QPushButton::clicked, [&] {
        ++requests;
        received.clear();
        reply->clear();
        if (link >= 0 && ::write(link, kRequest, sizeof kRequest) < 0)
            std::perror("bench-reference: write");
    });
    QSocketNotifier arrivals(link, QSocketNotifier::Read);
    arrivals.setEnabled(link >= 0);
    QObject::connect(&arrivals, &QSocketNotifier::activated, [&] {
        unsigned char bytes[256];
        const ssize_t count = ::read(link, bytes, sizeof bytes);
        if (count <= 0) {
            if (count == 0 || (errno != EAGAIN && errno != EINTR))
                arrivals.setEnabled(false); // the far end has gone
            return;
        }
        for (ssize_t i = 0; i < count; ++i)
            received += QStringLiteral("%1 ").arg(bytes[i], 2, 16, QLatin1Char('0')).toUpper();
        reply->setText(QStringLiteral("%1: %2").arg(requests).arg(received.trimmed()));
    });

    window.setGeometry(274, 129, 632, 278);
    window.show();
    return QApplication::exec();
}
