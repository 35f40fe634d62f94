// A blocking client for relay boards, shared by the command line and the MQTT
// bridge. No Qt: plain POSIX sockets and the serial port of port/.
//
// One ByteLink is one wire (a TCP connection or a serial line); several boards
// may share it (boards on one RS-485 line answer only their own address). A
// BoardClient sends one request at a time over a link and waits for the reply,
// framed by its length field: it returns as soon as a complete, valid frame from
// the addressed board is in, or at the timeout. The frames are cut by the
// protocol core's cutter (relay::FrameCutter).
#pragma once

#include "deadline.h"
#include "frame.h"
#include "frame_cutter.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace client {

inline constexpr std::uint16_t kDefaultTcpPort = 20108;

// Where a board is reached.
struct LinkAddress {
    enum class Kind { Tcp, Serial };
    Kind kind = Kind::Tcp;
    std::string host;                      // Tcp: name or address
    std::uint16_t port = kDefaultTcpPort;  // Tcp
    std::string device;                    // Serial: a path, or "COMn" (resolved by the COM rule)
    int baud = relay::kDefaultBaud;               // Serial: 4800 ... 115200

    // "tcp:HOST:PORT" or "serial:DEVICE@BAUD", for logs and messages.
    std::string describe() const;
};

// "HOST", "HOST:PORT", "[V6ADDR]:PORT", "V6ADDR", port kDefaultTcpPort when left out
// (common::parseHostPort). Throws std::invalid_argument with a one-line reason.
LinkAddress parseTcpAddress(const std::string& text);

// A wait was cut short because the interrupt check (BoardClient::setInterruptCheck,
// openLink, ByteLink::send) said so, e.g. after Ctrl+C. Not a LinkError: the link is fine.
class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("interrupted") {}
};

// Asked while a call waits (for a reply, for room to send, for a connection): when it
// returns true the call throws Interrupted. An empty check never interrupts.
using InterruptCheck = std::function<bool()>;
// A waiting call asks its check at least this often, and after a wait cut short by a
// signal (EINTR).
inline constexpr std::chrono::milliseconds kInterruptCheckPeriod{50};

// The link cannot be opened, or broke (peer closed or reset, adapter unplugged).
// what() is one line with the reason (strerror text included); code() the errno
// or 0.
class LinkError : public std::runtime_error {
public:
    LinkError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// A byte stream to one or more boards.
class ByteLink {
public:
    virtual ~ByteLink() = default;
    // Writes all bytes (bounded wait). Throws LinkError, or Interrupted when
    // `interrupted` says so while the write waits for room.
    virtual void send(std::span<const std::uint8_t> bytes, const InterruptCheck& interrupted = {}) = 0;
    // Waits until some bytes arrive or `deadline` passes; appends what arrived to
    // `out`. False at the deadline with nothing new. Throws LinkError when the
    // link is broken or closed by the peer.
    virtual bool receive(std::vector<std::uint8_t>& out, common::Deadline deadline) = 0;
    // Drops what waits to be read now (stale replies, line noise); never waits, and
    // stops after a bounded number of bytes when a peer streams without end.
    virtual void discardInput() = 0;
    // Serial links: sets the line rate (4800 ... 115200). TCP links ignore it.
    virtual void setBaud(int baud) = 0;
    virtual bool isSerial() const = 0;
    // A descriptor that becomes readable when bytes arrive (for poll loops).
    virtual int pollDescriptor() const = 0;
};

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{3000};

// Opens the link. Throws LinkError (with the reason and, for serial devices,
// the usual advice: the dialout group, another program holding the port) or
// std::invalid_argument for an unsupported baud rate. A TCP connection attempt
// (name lookup excluded) gives up after `connectTimeout`; it throws Interrupted when
// `interrupted` says so while it waits.
std::unique_ptr<ByteLink> openLink(const LinkAddress& address,
                                   std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout,
                                   const InterruptCheck& interrupted = {});

// The rates a board can be set to (relay::kBaudRates).
bool isBoardBaud(int baud);
// The rate's index as carried by the set-baud request, or -1.
int boardBaudIndex(int baud);

// A reply frame as received.
struct Reply {
    std::uint8_t address = 0;
    std::uint8_t status = 0;            // 0x00 success, else see relay::statusText
    std::vector<std::uint8_t> data;     // the length field's data bytes
    std::vector<std::uint8_t> frame;    // the whole frame
};

enum class Outcome {
    Ok,          // a valid reply with status 0x00 (and enough data for the command)
    BoardError,  // a valid reply with a non-zero status: statusText() says which
    NoReply,     // no valid reply before the timeout (after all retries)
};

inline constexpr std::size_t kMaxIgnoredNotes = 8;

// A valid frame from another address than the one asked, as it arrived: on a shared
// line another board's reply, often a late one (relay::LineScan).
struct HeardFrame {
    std::uint8_t address = 0;
    std::uint8_t status = 0;
    std::chrono::steady_clock::time_point at;
};

struct Exchange {
    Outcome outcome = Outcome::NoReply;
    std::vector<std::uint8_t> request;  // the 7-byte frame sent (last try)
    std::optional<Reply> reply;         // set for Ok and BoardError
    int tries = 0;
    std::chrono::microseconds elapsed{0};  // of the last try, request to reply
    // Frames seen during the exchange that were not its answer (another board's
    // reply, a reply without the data the command needs, a damaged or torn frame;
    // not the request's own echo, which a half-duplex line always brings), one line
    // each for logs: "68 05 00 10 ... 16: data length does not fit the command".
    // At most kMaxIgnoredNotes are kept; ignoredCount counts them all.
    std::vector<std::string> ignored;
    std::size_t ignoredCount = 0;
    // Every valid frame from another address, in arrival order (also those after the
    // answer, when the client keeps the stream; see BoardClient::setKeepStream), and
    // a second reply from the address asked that came with the answer (two boards
    // at one ID).
    std::vector<HeardFrame> others;
    // When the last try's request went out; its answer came `elapsed` later.
    std::chrono::steady_clock::time_point sentAt;
    // The bytes that came while the exchange waited (all tries), echoes of the
    // request left out: with no answer, tells a silent board from one that sent
    // what was no answer.
    std::size_t receivedBytes = 0;
    // The frames that came and were not the answer (valid ones the rules turn down,
    // damaged ones, ones cut short), counted under their reason in the order the
    // reasons first came.
    struct NotTaken {
        std::string why; // "wrong check byte", "from another address" ...
        std::size_t count = 0;
    };
    std::vector<NotTaken> notTaken;
    // The frames of notTaken, all reasons together.
    std::size_t repliesNotTaken() const;
    // Whether something answered at `asked`: the answer, a second reply from it, or a
    // frame the rules turned down for another reason than its address (damaged or
    // torn ones among them: two boards answering over each other). Another board's
    // reply, a late one on a shared line, is not.
    bool answeredAt(std::uint8_t asked) const;
    // What came, for a message about an exchange without an answer: "2 replies came,
    // none valid: wrong check byte", "9 bytes came, none of them a reply" (garbage);
    // "" when nothing came (echoes left out).
    std::string whatCame() const;
    // The board's status text ("Parameter Error!" ...) for BoardError, else "".
    std::string statusText() const;
};

// Inputs and relays, bit k set = input/relay k on (already decoded from the
// board's active-low bytes by the protocol core).
using BoardState = relay::IoState;

class BoardClient {
public:
    // `link` must outlive the client. Each try waits `timeout` for the reply;
    // a try with no valid reply is repeated up to `retries` more times.
    explicit BoardClient(ByteLink& link, std::chrono::milliseconds timeout = std::chrono::milliseconds(500),
                         int retries = 0);

    void setTimeout(std::chrono::milliseconds timeout);
    void setRetries(int retries);

    // Off (the default): each try first drops what waits to be read, so a late reply
    // to an earlier try cannot pass for this one. On (a scan): nothing is dropped and
    // a frame begun in one exchange is finished in the next, so that every late reply
    // reaches Exchange::others whole; the answer is still only a frame from the
    // address asked. Each call starts afresh: a frame begun before is dropped.
    void setKeepStream(bool keep);
    bool keepsStream() const { return keepStream_; }

    // Sends nothing: reads for `wait` and returns the valid frames heard, in
    // Exchange::others (outcome NoReply, tries 0). Throws LinkError, Interrupted.
    Exchange listen(std::chrono::milliseconds wait);

    // Called with every frame sent (outgoing = true) and every chunk of bytes
    // received, for --verbose logs.
    using FrameObserver = std::function<void(bool outgoing, std::span<const std::uint8_t> bytes)>;
    void setObserver(FrameObserver observer);

    // Called while waiting for a reply or for room to send: at least every
    // kInterruptCheckPeriod and after a wait cut short by a signal (EINTR). When it
    // returns true, the pending call throws Interrupted. Programs set it from their
    // signal flag.
    void setInterruptCheck(InterruptCheck interrupted);
    static constexpr std::chrono::milliseconds kInterruptCheckPeriod = client::kInterruptCheckPeriod;

    // One request/reply. The answer is a valid frame from `id` (for Set ID also from
    // the new ID: Exchange::reply->address says which) that is not the request's echo
    // and, with status 0, carries the data the command's reply must carry
    // (relay::replyDataFits). Throws LinkError when the link breaks, Interrupted.
    Exchange request(std::uint8_t id, std::uint8_t command, std::uint8_t parameter);

    // The operations. `mask` bit k = relay k. Each returns the exchange; the
    // out-parameters are set only on Outcome::Ok.
    Exchange relaysOn(std::uint8_t id, std::uint8_t mask);
    Exchange relaysOff(std::uint8_t id, std::uint8_t mask);
    Exchange readState(std::uint8_t id, BoardState& state);
    Exchange readVersion(std::uint8_t id, std::string& version);
    Exchange setId(std::uint8_t id, std::uint8_t newId);
    Exchange setBaud(std::uint8_t id, int baud);  // throws std::invalid_argument for an unknown rate
    Exchange reset(std::uint8_t id);

private:
    ByteLink& link_;
    std::chrono::milliseconds timeout_;
    int retries_;
    FrameObserver observer_;
    InterruptCheck interrupted_;
    bool keepStream_ = false;
    relay::FrameCutter keptCutter_; // the stream's cutter while keepStream_
};

} // namespace client
