// A push button whose caption colour the program can change (and read back).
// The colour applies while the button is enabled; a disabled button keeps the
// style's greyed text.
#pragma once

#include <QColor>
#include <QPushButton>

namespace platform {

class BitBtn : public QPushButton {
    Q_OBJECT
public:
    explicit BitBtn(QWidget* parent = nullptr);
    BitBtn(const QString& caption, QWidget* parent = nullptr);

    QColor FontColor() const;
    void SetFontColor(const QColor& color);
};

} // namespace platform
