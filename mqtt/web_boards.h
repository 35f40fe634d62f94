// The board service as the web front door sees it (WebBoards): its commands, its
// answers and its events translated, nothing more. Listens to the service from its
// construction, which must come before the service starts.
#pragma once

#include "board_service.h"
#include "web_front_door.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mqtt_bridge {

// A board of the service as the API shows it (relays and inputs off while unknown).
WebBoard webBoard(const BoardInfo& board);
// A command's answer as the API gives it: the fault and its status's kind.
WebFault webFault(Result::Kind kind);

class ServiceWebBoards : public WebBoards, private BoardListener {
public:
    explicit ServiceWebBoards(BoardService& service);

    std::vector<WebBoard> boards() const override;
    std::optional<WebBoard> board(const std::string& name) const override;
    void switchRelay(const std::string& name, int relay, RelayAction action, Done done) override;
    void pulseRelay(const std::string& name, int relay, std::optional<std::chrono::milliseconds> length,
                    Done done) override;
    WebResult scan(const std::string& line, const std::vector<std::uint8_t>& ids) override;
    void rename(const std::string& from, const std::string& to, Done done) override;
    void remove(const std::string& name, Done done) override;
    void describe(const std::string& name, const BoardDescription& description, Done done) override;
    int subscribe(Listener listener) override;
    void unsubscribe(int id) override;
    void quietly(const std::function<void()>& task) override;

private:
    void boardEvent(const BoardEvent& event) override;
    void emitLocked(const WebEvent& event);
    // A command's answer, with the board `name` as it is after it.
    WebResult answerOf(const Result& result, const std::string& name) const;

    BoardService& service_;
    std::mutex mutex_; // held while events go out: unsubscribe() waits for them
    std::map<int, Listener> listeners_;
    int nextListener_ = 1;
    std::map<std::string, std::vector<std::string>> foundByLine_; // the scans under way
};

} // namespace mqtt_bridge
