/*
 * Keeps the caption colour in the widget's palette, not in a field.
 */
#include "bit_btn.h"

namespace platform {

BitBtn::BitBtn(QWidget* parent) : QPushButton(parent) {}

BitBtn::BitBtn(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {}

QColor BitBtn::FontColor() const {
    return palette().color(QPalette::Active, QPalette::ButtonText);
}

void BitBtn::SetFontColor(const QColor& color) {
    QPalette colours = palette();
    colours.setColor(QPalette::Active, QPalette::ButtonText, color);
    // Inactive is set too, so the colour stays when the window loses focus.
    colours.setColor(QPalette::Inactive, QPalette::ButtonText, color);
    setPalette(colours);
}

} // namespace platform
