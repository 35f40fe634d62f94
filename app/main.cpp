// The relay tool: one window, run until it is closed.
#include "TForm1.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tolvane"));
    TForm1 form;
    form.show();
    return QApplication::exec();
}
