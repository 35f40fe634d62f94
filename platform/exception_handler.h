// The application's default exception handler.
//
// Every event handler (button, timer, socket, serial poll) is run through
// guarded() where it is connected, so an exception never unwinds into Qt's
// event dispatch: a socket or timer whose handler threw keeps delivering.
// The exception is shown as a modal error box; the handler that threw stops
// there and the program carries on.
#pragma once

#include <QString>

#include <exception>
#include <functional>

namespace platform {

// The text the error box shows: the message with a full stop added when its
// last character sorts after '.'.
QString exceptionBoxText(const QString& message);

// Shows the error box (error icon, application title) for the given message.
void showException(const QString& message);

// Runs `handler`; shows whatever it throws.
void guarded(const std::function<void()>& handler);

// Convenience for connecting handlers: guard(fn) is a callable that runs fn guarded.
template <typename F> auto guard(F fn) {
    return [fn = std::move(fn)](auto&&... args) {
        guarded([&] { fn(std::forward<decltype(args)>(args)...); });
    };
}

} // namespace platform
