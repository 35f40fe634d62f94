// Boards in memory behind the web front door's interface, for its tests, its fuzz
// target and the page's browser test: relays switch when told, inputs when the test
// says, scans find the boards the test has hidden on a line.
#pragma once

#include "web_front_door.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace web_support {

using mqtt_bridge::RelayAction;
using mqtt_bridge::WebBoard;
using mqtt_bridge::WebEvent;
using mqtt_bridge::WebFault;
using mqtt_bridge::WebResult;

class FakeBoards : public mqtt_bridge::WebBoards {
public:
    struct Settings {
        // How long a board takes to answer a command (0: at once, on the caller's thread).
        std::chrono::milliseconds replyDelay{0};
        // How long a scan takes per ID tried.
        std::chrono::milliseconds scanStep{0};
    };
    FakeBoards() : FakeBoards(Settings{}) {}
    explicit FakeBoards(Settings settings);
    ~FakeBoards() override;

    // A configured board ("configured"), or one found before ("found").
    void addBoard(const std::string& name, const std::string& line, std::uint8_t id, bool found = false);
    void addLine(const std::string& line);
    // A board the next scan of `line` finds at `id`.
    void hideBoard(const std::string& line, std::uint8_t id);
    void setInput(const std::string& name, int input, bool on);
    void setOnline(const std::string& name, bool online);
    // Names and pulses as a configuration would give them (also for configured boards).
    void setDescription(const std::string& name, const mqtt_bridge::BoardDescription& description);
    std::optional<bool> relay(const std::string& name, int relay) const;
    int subscribers() const;

    std::vector<WebBoard> boards() const override;
    std::optional<WebBoard> board(const std::string& name) const override;
    void switchRelay(const std::string& name, int relay, RelayAction action, Done done) override;
    // The off comes after the length on the fake's own thread, as an event.
    void pulseRelay(const std::string& name, int relay, std::optional<std::chrono::milliseconds> length,
                    Done done) override;
    WebResult scan(const std::string& line, const std::vector<std::uint8_t>& ids) override;
    void rename(const std::string& from, const std::string& to, Done done) override;
    void remove(const std::string& name, Done done) override;
    void describe(const std::string& name, const mqtt_bridge::BoardDescription& description, Done done) override;
    int subscribe(Listener listener) override;
    void unsubscribe(int id) override;

private:
    using Task = std::function<void()>;
    void later(std::chrono::milliseconds delay, Task task);
    void emit(const WebEvent& event);
    void work();
    WebBoard* find(const std::string& name); // under mutex_

    Settings settings_;
    mutable std::mutex mutex_;
    std::vector<WebBoard> boards_;
    std::vector<std::string> lines_;
    std::map<std::string, std::vector<std::uint8_t>> hidden_;
    std::map<std::string, bool> scanning_;

    std::mutex listenersMutex_; // held while events go out: unsubscribe waits for them
    std::map<int, Listener> listeners_;
    int nextListener_ = 1;

    std::mutex tasksMutex_;
    std::condition_variable tasksChanged_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, Task>> tasks_;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace web_support
