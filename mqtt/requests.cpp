#include "requests.h"

#include "text.h"

#include <charconv>

namespace mqtt_bridge {

namespace {

using common::Json;

std::string text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string response(Json answer, const std::optional<Json>& transaction) {
    if (transaction)
        answer["transaction"] = *transaction;
    return text(answer);
}

bool parseId(std::string_view digits, int& id) {
    const auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    return problem == std::errc() && end == digits.data() + digits.size() && !digits.empty();
}

} // namespace

Request parseRequest(std::string_view payload) {
    Request request;
    const auto blank = payload.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (blank)
        return request;
    Json body = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        request.error = "the request is not a JSON object";
        return request;
    }
    if (body.contains("transaction"))
        request.transaction = body["transaction"];
    request.body = std::move(body);
    return request;
}

std::string okResponse(const Json& data, const std::optional<Json>& transaction) {
    return response(Json{{"status", "ok"}, {"data", data}}, transaction);
}

std::string errorResponse(const std::string& error, const std::optional<Json>& transaction) {
    return response(Json{{"status", "error"}, {"error", error}}, transaction);
}

bool parseIdRange(const Json& value, std::vector<std::uint8_t>& ids, std::string& error) {
    int first = 0;
    int last = 0;
    const std::string expected = "\"ids\" expects \"A-B\" or one ID, within 1-254";
    if (value.is_number_integer()) {
        const auto id = value.get<std::int64_t>();
        first = last = (id >= 1 && id <= 254) ? static_cast<int>(id) : 0;
    } else if (value.is_string()) {
        const std::string range = value.get<std::string>();
        const std::size_t dash = range.find('-');
        const bool ok = dash == std::string::npos
                            ? parseId(range, first) && (last = first, true)
                            : parseId(std::string_view(range).substr(0, dash), first) &&
                                  parseId(std::string_view(range).substr(dash + 1), last);
        if (!ok) {
            error = expected + ", found \"" + common::printable(range, 40) + "\"";
            return false;
        }
    } else {
        error = expected;
        return false;
    }
    if (first < 1 || last > 254 || first > last) {
        error = expected + (value.is_string() ? ", found \"" + common::printable(value.get<std::string>(), 40) + "\""
                                              : ", found " + text(value));
        return false;
    }
    ids.clear();
    for (int id = first; id <= last; ++id)
        ids.push_back(static_cast<std::uint8_t>(id));
    return true;
}

std::string idRangeText(const std::vector<std::uint8_t>& ids) {
    if (ids.empty())
        return "";
    if (ids.size() == 1)
        return std::to_string(ids.front());
    return std::to_string(ids.front()) + "-" + std::to_string(ids.back());
}

std::string foundBoardName(std::string_view line, std::uint8_t id) {
    return std::string(line) + "-" + std::to_string(id);
}

std::string boardsList(const std::vector<BoardListing>& boards) {
    Json list = Json::array();
    for (const BoardListing& board : boards) {
        list.push_back({{"name", board.name},
                        {"line", board.line.empty() ? Json(nullptr) : Json(board.line)},
                        {"link", board.link},
                        {"id", board.id},
                        {"rate", board.rate > 0 ? Json(board.rate) : Json(nullptr)},
                        {"version", board.version.empty() ? Json(nullptr) : Json(board.version)},
                        {"online", board.online},
                        {"origin", board.found ? "found" : "configured"}});
    }
    return text(list);
}

} // namespace mqtt_bridge
