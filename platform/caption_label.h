// A label whose caption follows the accelerator rule of button captions: a
// single "&" is not drawn and underlines the next character, "&&" draws one
// "&". Everything else, "<" included, is shown as written. The label sizes
// itself to its caption; its top-left corner stays where it was put.
#pragma once

#include <QLabel>

namespace platform {

class CaptionLabel : public QLabel {
    Q_OBJECT
public:
    explicit CaptionLabel(QWidget* parent = nullptr);
    explicit CaptionLabel(const QString& caption, QWidget* parent = nullptr);

    // The caption as set, accelerator markers included.
    QString Caption() const { return caption_; }
    void SetCaption(const QString& caption);

    // The rich text the label shows for `caption`.
    static QString captionHtml(const QString& caption);

private:
    QString caption_;
};

} // namespace platform
