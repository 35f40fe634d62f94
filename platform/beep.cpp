/*
 * Beeps only under a QApplication; without one the call does nothing.
 */
#include "beep.h"

#include <QApplication>

namespace platform {

void MessageBeep() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr)
        QApplication::beep();
}

} // namespace platform
