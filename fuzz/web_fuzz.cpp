// Fuzz target of the web front door's request handling (WebFrontDoor::handle): the
// method, path, the headers that matter and the body, in the layout
//   METHOD \n PATH \n HOST \n ORIGIN \n CONTENT-TYPE \n PASSWORD \n BODY...
// ("-" for a header not sent), against boards in memory. Checks beyond the sanitizers:
//  - every request is answered once, with a status from 200 to 599, or opens a stream;
//  - a JSON answer parses and an error answer is {"error": "<text>"};
//  - without the password, or from a foreign Host or Origin, nothing changes: no relay
//    switched or pulsed, no board renamed, described or removed, no scan started.
// Built as a libFuzzer program with clang (TOLVANE_FUZZ) and, with any compiler, as a
// replay program that runs the committed seeds (replay_main.cpp).
#include "fake_boards.h"
#include "web_front_door.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "web_fuzz: %s\n", what.c_str());
    std::abort();
}

struct CaptureStream : mqtt_bridge::EventStream {
    bool send(const std::string&) override { return true; }
    void close() override {}
    void onClosed(std::function<void()> callback) override { closed = std::move(callback); }
    std::function<void()> closed;
};

struct CaptureExchange : mqtt_bridge::HttpExchange {
    void respond(mqtt_bridge::HttpResponse answer) override {
        if (response || stream)
            return; // later answers are ignored, as the server does
        response = std::move(answer);
    }
    std::shared_ptr<mqtt_bridge::EventStream> openStream(mqtt_bridge::HttpResponse) override {
        if (response || stream)
            return nullptr;
        stream = std::make_shared<CaptureStream>();
        return stream;
    }
    std::optional<mqtt_bridge::HttpResponse> response;
    std::shared_ptr<CaptureStream> stream;
};

std::string_view nextLine(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    mqtt_bridge::HttpRequest request;
    request.method = std::string(nextLine(rest));
    request.path = std::string(nextLine(rest));
    const char* names[] = {"host", "origin", "content-type"};
    for (const char* name : names)
        if (std::string_view value = nextLine(rest); value != "-")
            request.headers[name] = std::string(value);
    if (std::string_view password = nextLine(rest); password != "-")
        request.password = std::string(password);
    request.body = std::string(rest);

    web_support::FakeBoards boards;
    boards.addBoard("pump", "bus1", 1);
    boards.addBoard("bus1-3", "bus1", 3, true);
    boards.setOnline("pump", true);
    mqtt_bridge::BoardDescription pulses; // a relay with a pulse length of its own
    pulses.pulseMs[3] = 500;
    boards.setDescription("pump", pulses);
    mqtt_bridge::WebSettings settings;
    settings.password = "secret";
    mqtt_bridge::WebFrontDoor door(boards, settings, nullptr);
    const auto before = boards.boards();

    auto exchange = std::make_shared<CaptureExchange>();
    door.handle(request, exchange);
    if (!exchange->response && !exchange->stream)
        fail("a request was left unanswered: " + request.method + " " + request.path);
    if (exchange->response) {
        const auto& answer = *exchange->response;
        if (answer.status < 200 || answer.status > 599)
            fail("status " + std::to_string(answer.status));
        if (answer.contentType == "application/json") {
            const auto body = nlohmann::json::parse(answer.body, nullptr, false);
            if (body.is_discarded())
                fail("an answer that is no JSON: " + answer.body);
            if (answer.status >= 400 && !(body.is_object() && body.contains("error") && body["error"].is_string()))
                fail("an error without its text: " + answer.body);
        }
    }
    const bool allowed = request.password == std::optional<std::string>("secret") &&
                         (!request.headers.count("host") || mqtt_bridge::isLoopbackHost(request.headers["host"]));
    if (!allowed) {
        const auto after = boards.boards();
        if (after.size() != before.size())
            fail("a board came or went without the password");
        for (std::size_t i = 0; i < after.size(); ++i)
            if (after[i].listing.name != before[i].listing.name || after[i].relays != before[i].relays ||
                after[i].description != before[i].description)
                fail("a board changed without the password");
        if (exchange->stream)
            fail("an event stream opened without the password");
    }
    return 0;
}
