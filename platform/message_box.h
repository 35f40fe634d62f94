// Modal message boxes. While a box is open the event loop keeps running
// (timers, sockets, the serial poll); only input to the other windows waits,
// and the caller continues when the box is closed.
//
// Tests install a hook that answers boxes without a person; the hook may also
// run code "while the box is open".
#pragma once

#include <QString>

#include <functional>

namespace platform {

enum class BoxIcon { None, Information, Warning, Error };

struct BoxRequest {
    QString caption;
    QString text;
    BoxIcon icon = BoxIcon::None;
};

using MessageBoxHook = std::function<void(const BoxRequest&)>;

// Replaces the hook (empty restores the real boxes) and returns the previous one.
MessageBoxHook setMessageBoxHook(MessageBoxHook hook);

// Shows a modal box with a single OK button and returns when it is closed.
void showBox(const BoxRequest& request);

// The plain message box: application title as caption, no icon.
void ShowMessage(const QString& text);

// The application title, used as the caption of the plain and the error boxes.
QString applicationTitle();

} // namespace platform
