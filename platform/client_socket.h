// The event-driven TCP client of the window: one non-blocking connection at a time, driven by
// the event loop, reporting through OnConnect, OnRead, OnDisconnect and OnError.
//
// It runs its own non-blocking socket under socket notifiers (rather than QTcpSocket) so that an
// orderly close by the peer and a reset by the peer can be told apart.
//
// Connecting
// - SetActive(true) starts an attempt to Host (a numeric IPv4/IPv6 address, connected to at
//   once, or a name, looked up first without blocking; IPv4 results are preferred) and to the
//   low 16 bits of Port. The outcome arrives later as OnConnect, or as OnError with eeConnect
//   (the attempt failed) or eeLookup (the name was not found). Active stays false until
//   OnConnect and after a failed attempt.
// - A connect that gets no answer (the target's packets are dropped) is given up after
//   kConnectTimeoutMs on the client's clock: OnError with eeConnect and ETIMEDOUT. The system
//   alone would try for about two minutes.
// - SetActive(true) while an attempt is under way drops that attempt without any event and starts
//   a new one with the current Host and Port. While connected it does nothing.
// - Failures of the client's own calls while starting (no host given, creating the socket, a
//   connect call that the system refuses at once) are not events: SetActive throws ESocketError
//   and the client is left closed. For a name, the connect call comes after the lookup; its
//   failure is thrown from the lookup's completion and reaches the default exception handler.
// - SetActive(false) when connected closes the connection and fires OnDisconnect; otherwise it
//   does nothing (an attempt under way goes on).
//
// Reading
// - OnRead fires when bytes wait in the socket; ReceiveLength() tells how many (without taking
//   them) and ReceiveBuf() takes them.
// - If the handler took something and bytes still wait, OnRead fires again, so a handler may take
//   the bytes in pieces.
// - If the handler took nothing, OnRead does not fire again for the same bytes (no busy loop):
//   it fires when more bytes arrive (the old ones still waiting) or after a later ReceiveBuf
//   call. A handler that throws before reading therefore does not leave the socket deaf.
// - Handlers of one client never nest through the event loop: bytes that arrive while any of its
//   handlers runs (say, behind a modal box) are reported after that handler returns.
// - The end of the stream and a reset are noticed once the bytes before them have been taken.
//
// Closing and failures
// - Orderly close by the peer: the socket is closed and OnDisconnect fires; no error event.
//   Afterwards Active is false and SendBuf does nothing.
// - Reset by the peer (or any other receive failure): the socket is closed, then OnError with
//   eeReceive (Active already false), then OnDisconnect.
// - A failed send closes in the same way: OnError(eeSend) (with Active already false), then
//   OnDisconnect.
// - Every established connection ends with exactly one OnDisconnect, fired after the socket is
//   closed (Active already false), except when the client is destroyed: destruction closes the
//   socket and fires nothing.
// - OnError passes the system error number (for eeLookup: 1 host not found, 2 other lookup
//   failure). If the handler leaves it non-zero (or there is no handler), the client throws
//   ESocketError ("Socket error: Connection refused (111), on API 'connect'") right after the
//   handler: from SendBuf or ReceiveBuf to their caller, otherwise out of the socket's event,
//   where the default exception handler shows it. Set it to 0 to handle the error quietly.
//
// The client must not be destroyed from inside its own event handlers.
#pragma once

#include "clock.h"
#include "exception.h"
#include "timer.h"

#include <QString>

#include <functional>
#include <memory>

#include <sys/socket.h>

class QObject;
class QSocketNotifier;
class QTimer;

namespace platform {

enum class TErrorEvent {
    eeGeneral,
    eeSend,
    eeReceive,
    eeConnect,
    eeDisconnect,
    eeAccept,
    eeLookup
};

// A socket failure, raised by the client itself (see above).
class ESocketError : public Exception {
public:
    ESocketError(const std::string& message, int errorCode)
        : Exception(message), errorCode_(errorCode) {}
    int ErrorCode() const { return errorCode_; }

private:
    int errorCode_;
};

class TClientSocket {
public:
    // How long a connect may go without an answer.
    static constexpr int kConnectTimeoutMs = 20000;

    explicit TClientSocket(Clock& clock = Clock::system());
    ~TClientSocket();
    TClientSocket(const TClientSocket&) = delete;
    TClientSocket& operator=(const TClientSocket&) = delete;

    QString Host() const { return host_; }
    void SetHost(const QString& host) { host_ = host; }
    int Port() const { return port_; }
    void SetPort(int port) { port_ = port; }

    bool Active() const { return state_ == State::Connected; }
    void SetActive(bool active);

    // Bytes waiting in the socket, not taken; 0 when not connected.
    int ReceiveLength() const;
    // Takes up to `count` waiting bytes; returns how many (0 when none wait or not connected).
    int ReceiveBuf(void* buf, int count);
    // Sends `count` bytes; returns how many were sent. Does nothing and returns 0 when not
    // connected (or when the system takes none right now).
    int SendBuf(const void* buf, int count);

    std::function<void(TClientSocket* socket)> OnConnect;
    std::function<void(TClientSocket* socket)> OnRead;
    std::function<void(TClientSocket* socket)> OnDisconnect;
    std::function<void(TClientSocket* socket, TErrorEvent event, int& errorCode)> OnError;

private:
    enum class State { Closed, LookingUp, Connecting, Connected };

    void startLookup();
    void lookedUp(unsigned generation, int errorCode, const QString& errorText,
                  const sockaddr_storage& address, socklen_t length);
    void connectTo(const sockaddr_storage& address, socklen_t length);
    void connectFinished();
    void wake();
    void lookAtSocket();
    void drainEdges();
    void receiveFailed(int errorCode);
    void connectTimedOut();
    // Closes, then reports the failure and the end of the connection.
    void failAndClose(TErrorEvent event, int errorCode, const char* api);
    void closeQuietly();
    void closeAndReport();
    // Runs one event handler; returns false when the handler destroyed the client.
    bool dispatch(const std::function<void()>& handler);
    void reportError(TErrorEvent event, int errorCode, const char* api, const QString& reason = {});

    QString host_;
    int port_ = 0;
    State state_ = State::Closed;
    int socket_ = -1;
    int edges_ = -1; // edge-triggered epoll set watching socket_ for arrivals
    unsigned generation_ = 0; // bumped whenever an attempt or connection ends
    int dispatchDepth_ = 0;
    bool lookDeferred_ = false;

    std::unique_ptr<QObject> context_;
    std::unique_ptr<QSocketNotifier> connectNotifier_; // writable socket_: connect finished
    std::unique_ptr<QSocketNotifier> arrivalNotifier_; // readable edges_: something arrived
    std::unique_ptr<QTimer> lookTimer_;                // posts the next look at the socket
    Timer connectDeadline_;                            // ends a connect that gets no answer
    std::shared_ptr<char> life_;
};

} // namespace platform
