#include "message_box.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>

#include <cstdio>

namespace platform {
namespace {

MessageBoxHook& currentHook() {
    static MessageBoxHook hook;
    return hook;
}

QMessageBox::Icon toQtIcon(BoxIcon icon) {
    switch (icon) {
    case BoxIcon::Information:
        return QMessageBox::Information;
    case BoxIcon::Warning:
        return QMessageBox::Warning;
    case BoxIcon::Error:
        return QMessageBox::Critical;
    case BoxIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

MessageBoxHook setMessageBoxHook(MessageBoxHook hook) {
    MessageBoxHook previous = std::move(currentHook());
    currentHook() = std::move(hook);
    return previous;
}

QString applicationTitle() {
    const QString name = QCoreApplication::applicationName();
    return name.isEmpty() ? QStringLiteral("tolvane") : name;
}

void showBox(const BoxRequest& request) {
    if (const MessageBoxHook hook = currentHook()) { // a copy: the hook may replace itself
        hook(request);
        return;
    }
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        // No widgets (a console program or a core-only test): say it on stderr.
        std::fprintf(stderr, "%s: %s\n", qUtf8Printable(request.caption),
                     qUtf8Printable(request.text));
        return;
    }
    QMessageBox box(toQtIcon(request.icon), request.caption, request.text, QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setObjectName(QStringLiteral("MessageBox"));
    box.exec(); // nested event loop: timers and sockets go on behind the box
}

void ShowMessage(const QString& text) { showBox({applicationTitle(), text, BoxIcon::None}); }

} // namespace platform
