/*
 * Uses the line edit's text as the only stored value: reading parses it, while setting and
 * stepping write it back as decimal digits. inRange() applies the limits at those writes and when
 * the focus leaves.
 */
#include "spin_edit.h"

#include "conversion.h"
#include "exception.h"

#include <QLineEdit>

#include <algorithm>
#include <limits>

namespace platform {

SpinEdit::SpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
    SetText(QStringLiteral("0"));
    connect(lineEdit(), &QLineEdit::textChanged, this, &SpinEdit::TextChanged);
}

QString SpinEdit::Text() const {
    return lineEdit()->text();
}

void SpinEdit::SetText(const QString& text) {
    lineEdit()->setText(text);
}

int SpinEdit::Value() const {
    try {
        return StrToInt(Text());
    } catch (const EConvertError&) {
        return minValue_;
    }
}

void SpinEdit::SetValue(int value) {
    SetText(QString::number(inRange(value)));
}

// Without a range only the second clamp acts; it keeps the cast to int from changing the number.
int SpinEdit::inRange(long long value) const {
    if (maxValue_ != minValue_)
        value = std::clamp<long long>(value, minValue_, maxValue_);
    return static_cast<int>(std::clamp<long long>(value, std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
}

void SpinEdit::stepBy(int steps) {
    if (isReadOnly())
        return;
    // Widened before the arithmetic so that a large step cannot overflow int. With limits 0 to
    // 100, increment 10 and text "95", one step up gives 105, stored as 100.
    SetValue(inRange(static_cast<long long>(Value()) + static_cast<long long>(steps) * increment_));
}

QAbstractSpinBox::StepEnabled SpinEdit::stepEnabled() const {
    // Both arrows stay enabled at a limit; stepBy() clamps the result there.
    return isReadOnly() ? StepNone : (StepUpEnabled | StepDownEnabled);
}

QValidator::State SpinEdit::validate(QString& input, int& /*pos*/) const {
    const QString decimalPoint = locale().decimalPoint();
    for (const QChar c : input) {
        const bool allowed = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                             c == QLatin1Char('+') || c == QLatin1Char('-') ||
                             decimalPoint.contains(c);
        if (!allowed)
            return QValidator::Invalid;
    }
    // Intermediate, never Acceptable: the base class has no value type of its
    // own to convert an acceptable text into.
    return QValidator::Intermediate;
}

void SpinEdit::focusOutEvent(QFocusEvent* event) {
    QAbstractSpinBox::focusOutEvent(event);
    const int value = Value();
    // A text that is no integer reads as minValue_, passes this test and is not rewritten here.
    if (inRange(value) != value)
        SetValue(value);
}

} // namespace platform
