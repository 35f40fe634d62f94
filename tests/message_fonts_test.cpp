// Every message the window can show has a glyph for each of its characters in the
// fonts that really draw it: the serial component's Chinese texts in the error box,
// the window's English texts in the status line, the boxes and the controls. Texts
// are laid out as Qt lays them out to draw them, with its font fallback, so a
// character that only an installed CJK face covers passes and one that no face
// covers is found out.
#include "TForm1.h"
#include "exception_handler.h"
#include "fake_clock.h"
#include "fake_serial_calls.h"
#include "frame.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QRawFont>
#include <QTabWidget>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace {

using testing_support::FakeClock;
using testing_support::FakeSerialCalls;

struct Drawn {
    QStringList missing;   // characters drawn as the empty glyph, as "U+XXXX"
    QStringList families;  // faces that drew the text, the fallbacks included
};

// Lays the text out in the font as a widget does before drawing it.
Drawn draw(const QString& text, const QFont& font) {
    Drawn drawn;
    QTextLayout layout(text, font);
    layout.beginLayout();
    while (layout.createLine().isValid()) {
    }
    layout.endLayout();
    for (qsizetype at = 0; at < text.size();) {
        const qsizetype length = text.at(at).isHighSurrogate() ? 2 : 1;
        for (const QGlyphRun& run : layout.glyphRuns(static_cast<int>(at), static_cast<int>(length))) {
            const QString family = run.rawFont().familyName();
            if (!drawn.families.contains(family))
                drawn.families << family;
            if (run.glyphIndexes().contains(0u))
                drawn.missing << QStringLiteral("U+%1").arg(
                    static_cast<uint>(text.mid(at, length).toUcs4().value(0)), 4, 16, QLatin1Char('0'));
        }
        at += length;
    }
    // QFontMetrics asks the same fallback chain character by character.
    const QFontMetrics metrics(font);
    for (char32_t c : text.toUcs4())
        if (!metrics.inFontUcs4(c))
            drawn.missing << QStringLiteral("U+%1 (metrics)").arg(static_cast<uint>(c), 4, 16,
                                                                  QLatin1Char('0'));
    return drawn;
}

// The font of the text in the window's message and error boxes.
QFont boxFont(QWidget* owner, const QString& text) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("tolvane"), text, QMessageBox::Ok, owner);
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    return label ? label->font() : box.font();
}

class MessageFonts : public ::testing::Test {
protected:
    FakeClock clock;
    TForm1 form{clock, std::make_shared<FakeSerialCalls>()};
};

TEST_F(MessageFonts, TheSerialComponentsChineseTextsHaveGlyphsInTheErrorBox) {
    std::set<QString> fallbackFamilies;
    for (const char* message : comm_text::All) {
        // As the default exception handler shows it: with a full stop added.
        const QString text = platform::exceptionBoxText(QString::fromUtf8(message));
        SCOPED_TRACE(text.toStdString());
        const QFont font = boxFont(&form, text);
        const Drawn drawn = draw(text, font);
        EXPECT_TRUE(drawn.missing.isEmpty()) << drawn.missing.join(' ').toStdString();
        const QString primary = QFontInfo(font).family();
        for (const QString& family : drawn.families)
            if (family != primary)
                fallbackFamilies.insert(family);
    }
    // The full-width "！" of "com open error！" is in no Latin face: a face found by
    // the fallback draws it. Without a CJK font installed there is none, and the
    // character above shows up as missing.
    const QString fullWidthBang = QString(QChar(0xFF01));
    const Drawn bang = draw(fullWidthBang, boxFont(&form, fullWidthBang));
    ASSERT_EQ(bang.families.size(), 1);
    EXPECT_TRUE(bang.missing.isEmpty());
    EXPECT_TRUE(QRawFont::fromFont(QFont(bang.families.front())).supportsCharacter(0xFF01u))
        << bang.families.front().toStdString();
    EXPECT_FALSE(fallbackFamilies.empty());
}

TEST_F(MessageFonts, TheWindowsEnglishTextsHaveGlyphsWhereTheyAreShown) {
    // Status line texts and box texts, as the window sets them.
    QStringList messages = {
        QStringLiteral("Please connect first!"),     QStringLiteral("Can not connect this IP"),
        QStringLiteral("time out!"),                 QStringLiteral("Set ID Successful!"),
        QStringLiteral("Set Baudrate Successful!"),  QStringLiteral("On Relay Successful!"),
        QStringLiteral("Off Relay Successful!"),     QStringLiteral("Reset Device Successful!"),
        QStringLiteral("Read ok!"),                  QStringLiteral("'abc' is not a valid integer value."),
    };
    for (int code = 0; code <= 0xFF; ++code)
        if (const char* text = relay::statusText(static_cast<std::uint8_t>(code)))
            messages << QString::fromLatin1(text);
    for (const QString& text : messages) {
        SCOPED_TRACE(text.toStdString());
        for (const QFont& font : {form.Label1->font(), boxFont(&form, text)}) {
            const Drawn drawn = draw(text, font);
            EXPECT_TRUE(drawn.missing.isEmpty()) << drawn.missing.join(' ').toStdString();
        }
    }

    // Every caption, title, item and hint of the window's own controls, in their fonts.
    int checked = 0;
    const auto check = [&](const QString& text, const QFont& font) {
        SCOPED_TRACE(text.toStdString());
        const Drawn drawn = draw(text, font);
        EXPECT_TRUE(drawn.missing.isEmpty()) << drawn.missing.join(' ').toStdString();
        ++checked;
    };
    for (QWidget* widget : form.findChildren<QWidget*>()) {
        if (auto* label = qobject_cast<QLabel*>(widget))
            check(label->text(), label->font());
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            check(button->text(), button->font());
        else if (auto* group = qobject_cast<QGroupBox*>(widget))
            check(group->title(), group->font());
        else if (auto* combo = qobject_cast<QComboBox*>(widget))
            for (int i = 0; i < combo->count(); ++i)
                check(combo->itemText(i), combo->font());
        if (!widget->toolTip().isEmpty())
            check(widget->toolTip(), widget->font());
    }
    for (int page = 0; page < form.PageControl1->count(); ++page)
        check(form.PageControl1->tabText(page), form.PageControl1->font());
    EXPECT_GT(checked, 40);
}

// The check itself: a character that no installed face has is reported.
TEST_F(MessageFonts, ACharacterNoFaceHasIsFoundOut) {
    const QString unassigned = QString::fromUcs4(U"A\U000F0001");
    const Drawn drawn = draw(unassigned, boxFont(&form, unassigned));
    EXPECT_FALSE(drawn.missing.isEmpty());
}

} // namespace
