#include "caption_label.h"

namespace platform {

CaptionLabel::CaptionLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setWordWrap(false);
}

CaptionLabel::CaptionLabel(const QString& caption, QWidget* parent) : CaptionLabel(parent) {
    SetCaption(caption);
}

void CaptionLabel::SetCaption(const QString& caption) {
    caption_ = caption;
    setText(captionHtml(caption));
    adjustSize();
}

QString CaptionLabel::captionHtml(const QString& caption) {
    // white-space:pre keeps runs of blanks and line breaks as they are.
    QString html = QStringLiteral("<span style=\"white-space:pre\">");
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption[i] != QLatin1Char('&')) {
            html += QString(caption[i]).toHtmlEscaped();
            continue;
        }
        ++i; // the marker itself is never drawn
        if (i == caption.size())
            break;
        if (caption[i] == QLatin1Char('&')) {
            html += QStringLiteral("&amp;");
            continue;
        }
        // Underline the whole next character, both halves of a surrogate pair.
        const qsizetype length = caption[i].isHighSurrogate() && i + 1 < caption.size() &&
                                         caption[i + 1].isLowSurrogate()
                                     ? 2
                                     : 1;
        html +=
            QStringLiteral("<u>") + caption.mid(i, length).toHtmlEscaped() + QStringLiteral("</u>");
        i += length - 1;
    }
    html += QStringLiteral("</span>");
    return html;
}

} // namespace platform
