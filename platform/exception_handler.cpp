/*
 * Turns whatever a handler throws into a modal error box, so control returns normally to whoever
 * ran the handler.
 */
#include "exception_handler.h"

#include "message_box.h"

namespace platform {

QString exceptionBoxText(const QString& message) {
    // The empty test comes first because back() needs a character. "Port busy" gains a full stop;
    // "Done." stays as it is.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void showException(const QString& message) {
    showBox({applicationTitle(), exceptionBoxText(message), BoxIcon::Error});
}

void guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        showException(QString::fromUtf8(e.what()));
    } catch (...) {
        showException(QStringLiteral("Unknown error"));
    }
}

} // namespace platform
