// The web front door on boards in memory, for the page's browser test: it prints
// "port N" once it listens (on 127.0.0.1, a port the system picks) and then takes
// commands on its standard input, one a line, each answered with one line:
//   input NAME K on|off    an input of a board changes
//   online NAME yes|no     a board comes back or goes
//   hide LINE ID           the next scan of LINE finds a board at ID
//   relay NAME K           prints "on" or "off"
//   quit
#include "fake_boards.h"
#include "http_server.h"
#include "web_front_door.h"

#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
    std::string password;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--password")
            password = argv[i + 1];
    web_support::FakeBoards::Settings settings;
    settings.replyDelay = std::chrono::milliseconds(20);
    settings.scanStep = std::chrono::milliseconds(10);
    web_support::FakeBoards boards(settings);
    boards.addBoard("pumps", "bus1", 1);
    boards.addBoard("bus1-2", "bus1", 2, true);
    boards.addBoard("garden", "bus2", 5);
    boards.setInput("garden", 1, true);
    // Names and pulses as the page test's daemon configuration gives them.
    mqtt_bridge::BoardDescription pumps;
    pumps.relays = {"pump", "", "valve", "door"};
    pumps.inputs = {"float", "", "", ""};
    pumps.pulseMs = {0, 0, 1500, 2000};
    pumps.momentary[3] = true;
    boards.setDescription("pumps", pumps);

    mqtt_bridge::WebSettings web;
    web.password = password;
    mqtt_bridge::WebFrontDoor door(boards, web, [](const std::string& line) { std::cerr << line << "\n"; });
    mqtt_bridge::HttpSettings http;
    http.port = 0;
    mqtt_bridge::HttpServer server(http, [&door](const auto& request, auto exchange) { door.handle(request, exchange); });
    std::string error;
    if (!server.start(error)) {
        std::cerr << "tolvane-web-test-server: " << error << "\n";
        return 1;
    }
    std::cout << "port " << server.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, name, value;
        int k = 0;
        in >> command;
        if (command == "quit")
            break;
        if (command == "input" && in >> name >> k >> value) {
            boards.setInput(name, k, value == "on");
            std::cout << "ok" << std::endl;
        } else if (command == "online" && in >> name >> value) {
            boards.setOnline(name, value == "yes");
            std::cout << "ok" << std::endl;
        } else if (command == "hide" && in >> name >> k) {
            boards.hideBoard(name, static_cast<std::uint8_t>(k));
            std::cout << "ok" << std::endl;
        } else if (command == "relay" && in >> name >> k) {
            const auto on = boards.relay(name, k);
            std::cout << (on ? (*on ? "on" : "off") : "unknown") << std::endl;
        } else {
            std::cout << "error: unknown command" << std::endl;
        }
    }
    server.stop();
    return 0;
}
