// The controls the link handlers read and change: the two link buttons, the
// address and port edits, and the port and baud-rate lists.
#pragma once

#include <QColor>
#include <QString>

namespace links {

class LinksView {
public:
    virtual ~LinksView() = default;

    // BitBtn3, the TCP button.
    virtual QString TcpButtonCaption() const = 0;
    virtual void SetTcpButtonCaption(const QString& caption) = 0;
    virtual void SetTcpButtonColor(const QColor& color) = 0;
    virtual void SetTcpButtonEnabled(bool enabled) = 0;

    // BitBtn2, the serial button.
    virtual void SetSerialButtonCaption(const QString& caption) = 0;
    virtual void SetSerialButtonColor(const QColor& color) = 0;
    virtual void SetSerialButtonEnabled(bool enabled) = 0;

    virtual QString TargetPortText() const = 0; // Edit1
    virtual QString TargetHostText() const = 0; // Edit2
    virtual int ComPortIndex() const = 0;       // ComboBox2's selected index, -1 for none
    virtual int ComBaudIndex() const = 0;       // ComboBox3's selected index, -1 for none
};

} // namespace links
