/*
 * Turns the web part of the configuration into a running listener. Secrets are loaded first, and a
 * failure there comes back as false with one line of text. The service then copies what it needs
 * from them into two settings objects, one for the front door and one for the HTTP server. The
 * server hands each request to the front door, and its periodic tick both flushes the door's
 * warnings and records the time that lastSignOfLife reports.
 */
#include "web_setup.h"

#include "log.h"
#include "web_front_door.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mqtt_bridge {

namespace {

constexpr std::string_view kCredentials = "${CREDENTIALS_DIRECTORY}";

// Only a path that begins with the literal placeholder is changed; any other path passes through
// untouched. On failure the path keeps its placeholder, so the message shows it as configured.
bool expandCredentials(std::string& path, std::string& error) {
    if (!path.starts_with(kCredentials))
        return true;
    const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
    if (!directory || !*directory) {
        error = path + ": CREDENTIALS_DIRECTORY is set only when systemd starts the daemon with "
                       "LoadCredential=; run by hand, name the file itself";
        return false;
    }
    // With the directory /run/creds, "${CREDENTIALS_DIRECTORY}/web" becomes "/run/creds/web": the
    // slash comes from the configured path.
    path = directory + path.substr(kCredentials.size());
    return true;
}

// The path is taken by value, so expansion stays local and the configuration keeps the
// placeholder. An empty file counts as success with empty text; the caller has to judge the
// content.
bool readWhole(std::string path, const std::string& what, std::string& text, std::string& error) {
    if (!expandCredentials(path, error))
        return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = what + ": " + path + " cannot be read: " + std::strerror(errno);
        return false;
    }
    std::ostringstream out;
    out << file.rdbuf();
    text = out.str();
    return true;
}

} // namespace

WebSecrets::~WebSecrets() {
    password.assign(password.size(), '\0');
}

bool loadWebSecrets(const WebConfig& web, WebSecrets& secrets, std::string& error, bool passwordLater) {
    if (!web.passwordFile.empty() && !passwordLater) {
        std::string text;
        if (!readWhole(web.passwordFile, web.passwordFileSource, text, error))
            return false;
        // Without a newline, find gives npos and the whole text is taken. A file holding
        // "abc\r\nnote" gives "abc\r" here and "abc" once the carriage return is dropped below.
        secrets.password = text.substr(0, text.find('\n'));
        text.assign(text.size(), '\0');
        if (!secrets.password.empty() && secrets.password.back() == '\r')
            secrets.password.pop_back();
        if (secrets.password.empty()) {
            error = web.passwordFileSource + ": " + web.passwordFile + " is empty (the password is its first line)";
            return false;
        }
    }
    if (!web.loopback() && secrets.password.empty() && !passwordLater) {
        error = "web: listening on " + web.listenText() + " (beyond loopback) needs a password (web.password_file)";
        return false;
    }
    if (!web.certFile.empty()) {
        if (!readWhole(web.certFile, "web.cert_file", secrets.certificatePem, error) ||
            !readWhole(web.keyFile, "web.key_file", secrets.keyPem, error))
            return false;
        // Looks only for the PEM marker, anywhere in the text; whether the certificate and key
        // parse or match is not checked here.
        if (secrets.certificatePem.find("-----BEGIN") == std::string::npos ||
            secrets.keyPem.find("-----BEGIN") == std::string::npos) {
            error = "web: " + web.certFile + " and " + web.keyFile + " must be PEM (-----BEGIN ...)";
            return false;
        }
    }
    return true;
}

std::string webCleartextWarning(const WebConfig& web) {
    if (web.loopback() || !web.certFile.empty())
        return "";
    return "web: " + web.listenText() + " is plain HTTP beyond loopback: the password and every command "
           "travel in clear; give cert_file and key_file in [web] for HTTPS, or listen on 127.0.0.1 behind "
           "a reverse proxy that adds TLS";
}

HttpSettings httpSettings(const WebConfig& web, const WebSecrets& secrets) {
    HttpSettings settings;
    settings.address = web.address;
    settings.port = web.port;
    settings.certificatePem = secrets.certificatePem;
    settings.keyPem = secrets.keyPem;
    return settings;
}

WebService::WebService(WebBoards& boards, const WebConfig& web, const WebSecrets& secrets) : config_(web) {
    WebSettings settings;
    settings.password = secrets.password;
    settings.loopback = web.loopback();
    settings.proxyOrigin = web.origin;
    door_ = std::make_unique<WebFrontDoor>(boards, settings, [](const std::string& line) { Log::warning(line); });
    HttpSettings http = httpSettings(web, secrets);
    WebFrontDoor* door = door_.get();
    // Starts at the present time, so a reading taken before the first tick does not look like a
    // long silence.
    signOfLife_ = std::make_shared<std::atomic<SteadyClock::rep>>(SteadyClock::now().time_since_epoch().count());
    // The tick shares ownership of the time stamp because signOfLife_, declared last, is destroyed
    // before server_. The plain door pointer relies on door_ being declared before server_, and so
    // outliving it.
    http.tick = [door, signOfLife = signOfLife_] {
        signOfLife->store(SteadyClock::now().time_since_epoch().count());
        door->flushWarnings();
    };
    server_ = std::make_unique<HttpServer>(http, [door](const HttpRequest& request, std::shared_ptr<HttpExchange> exchange) {
        door->handle(request, std::move(exchange));
    });
}

WebService::~WebService() { stop(); }

bool WebService::start(std::string& error) {
    if (!server_->start(error)) {
        error = "web: " + error;
        return false;
    }
    // The port is known only after the server has started: for a configured port 0 the log line
    // needs the one actually bound.
    WebConfig bound = config_;
    bound.port = server_->port();
    Log::notice("web: the page and the API on " + std::string(server_->tls() ? "https://" : "http://") +
                bound.listenText() + "/");
    if (const std::string warning = webCleartextWarning(config_); !warning.empty())
        Log::warning(warning);
    return true;
}

void WebService::stop() {
    // The server first: no request reaches the front door once it is gone.
    if (server_)
        server_->stop();
}

std::uint16_t WebService::port() const { return server_->port(); }

SteadyClock::time_point WebService::lastSignOfLife() const {
    return SteadyClock::time_point(SteadyClock::duration(signOfLife_->load()));
}

} // namespace mqtt_bridge
