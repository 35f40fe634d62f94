// Starting the web front door from the configuration: its secrets read, the
// listener's settings, and what the start says about them.
#pragma once

#include "backoff.h"
#include "config.h"
#include "http_server.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace mqtt_bridge {

struct WebSecrets {
    std::string password; // "" when no password_file is given
    std::string certificatePem;
    std::string keyPem;
    ~WebSecrets(); // wipes the password
};

// Reads the password file's first line ("${CREDENTIALS_DIRECTORY}/..." is a systemd
// credential), the certificate and the key. False with one line in `error`; also
// when the listener is beyond loopback and no password came. `passwordLater`: the
// password file is a credential systemd has not handed over yet (a check by hand),
// left unread.
bool loadWebSecrets(const WebConfig& web, WebSecrets& secrets, std::string& error, bool passwordLater = false);

// The one warning of a listener beyond loopback without TLS ("" when there is none
// to give): the password travels in clear.
std::string webCleartextWarning(const WebConfig& web);

HttpSettings httpSettings(const WebConfig& web, const WebSecrets& secrets);

class WebBoards;
class WebFrontDoor;

// The web front door as the daemon runs it: the listener and the routing on the
// board service's WebBoards; its warnings (failed logins, refused requests, through
// the bounded filter) and its start and stop go to the log.
class WebService {
public:
    WebService(WebBoards& boards, const WebConfig& web, const WebSecrets& secrets);
    ~WebService();
    // Listens; says where (and, beyond loopback without TLS, the one warning).
    // False with one line in `error`.
    bool start(std::string& error);
    void stop();
    std::uint16_t port() const; // the bound port (the system's pick for port 0)
    // When the server's thread last showed it runs (about every second).
    SteadyClock::time_point lastSignOfLife() const;

private:
    WebConfig config_;
    std::unique_ptr<WebFrontDoor> door_;
    std::unique_ptr<HttpServer> server_;
    std::shared_ptr<std::atomic<SteadyClock::rep>> signOfLife_;
};

} // namespace mqtt_bridge
