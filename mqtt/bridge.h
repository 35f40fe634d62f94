// The board service and its MQTT front door in one object, as the daemon wires
// them (main.cpp): for tests and the fuzz target, which drive both through one
// handle. The work is in board_service.h and mqtt_front_door.h.
#pragma once

#include "board_service.h"
#include "mqtt_front_door.h"

namespace mqtt_bridge {

class Bridge {
public:
    Bridge(const BridgeConfig& config, Publisher& publisher) : service_(config), door_(service_, publisher) {}
    ~Bridge() { stop(); }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    BoardService& service() { return service_; }
    MqttFrontDoor& frontDoor() { return door_; }

    const Topics& topics() const { return door_.topics(); }
    std::vector<std::string> subscriptions() const { return door_.subscriptions(); }
    void start() { service_.start(); }
    void stop() { service_.stop(); }
    using LinkOpener = BoardService::LinkOpener;
    void setLinkOpener(LinkOpener opener) { service_.setLinkOpener(std::move(opener)); }
    void runDueJobs(SteadyClock::time_point now) { service_.runDueJobs(now); }
    void publishAll() { door_.publishAll(); }
    void handleMessage(const std::string& topic, std::string_view payload, bool retain) {
        door_.handleMessage(topic, payload, retain);
    }
    std::vector<std::pair<std::string, std::string>> farewell() const { return door_.farewell(); }

private:
    BoardService service_;
    MqttFrontDoor door_;
};

} // namespace mqtt_bridge
