#include "requests.h"

#include "frame.h"
#include "text.h"

namespace mqtt_bridge {

namespace {

using common::Json;

std::string response(Json answer, const std::optional<Json>& transaction) {
    if (transaction)
        answer["transaction"] = *transaction;
    return common::jsonCompact(answer);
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
    // "data" as in an answer that is ok: one parser reads both.
    return response(Json{{"status", "error"}, {"data", Json::object()}, {"error", error}}, transaction);
}

bool parseIdRange(const Json& value, std::vector<std::uint8_t>& ids, std::string& error) {
    relay::DeviceIdRange range;
    bool ok = false;
    if (value.is_number_integer()) {
        const auto id = value.get<std::int64_t>();
        ok = relay::isDeviceId(id);
        range.first = range.last = static_cast<int>(id);
    } else if (value.is_string()) {
        ok = relay::parseDeviceIdRange(value.get<std::string>(), range) == relay::IdRangeProblem::Ok;
    }
    if (!ok) {
        error = "\"ids\" expects \"A-B\" or one ID, within " + relay::deviceIdRangeText();
        if (value.is_string())
            error += ", found \"" + common::printable(value.get<std::string>(), 40) + "\"";
        else if (value.is_number())
            error += ", found " + common::jsonCompact(value);
        return false;
    }
    ids.clear();
    for (int id = range.first; id <= range.last; ++id)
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
    return common::jsonCompact(list);
}

} // namespace mqtt_bridge
