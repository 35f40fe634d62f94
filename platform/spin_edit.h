// An integer box with up/down arrows, read from its text at the moment of use.
//
// - Typing accepts only digits, signs and the decimal separator.
// - Value() converts the current text; a text that is not an integer reads as
//   MinValue(). Nothing is clamped while the user types.
// - When the box loses the focus an out-of-range number is brought into range
//   (so before the handler of a clicked button runs).
// - SetValue() and the arrows bring the value into range, unless MinValue()
//   equals MaxValue(), which means "no range".
#pragma once

#include <QAbstractSpinBox>

namespace platform {

class SpinEdit : public QAbstractSpinBox {
    Q_OBJECT
public:
    explicit SpinEdit(QWidget* parent = nullptr);

    int Value() const;
    void SetValue(int value);

    int MinValue() const { return minValue_; }
    void SetMinValue(int value) { minValue_ = value; }
    int MaxValue() const { return maxValue_; }
    void SetMaxValue(int value) { maxValue_ = value; }
    int Increment() const { return increment_; }
    void SetIncrement(int value) { increment_ = value; }

    // The raw text, whatever it holds.
    QString Text() const;
    void SetText(const QString& text);

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;

signals:
    // The text changed, by the user, the arrows or SetValue/SetText.
    void TextChanged();

protected:
    StepEnabled stepEnabled() const override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // `value` brought into [MinValue, MaxValue] when there is a range.
    int inRange(long long value) const;

    int minValue_ = 0;
    int maxValue_ = 0;
    int increment_ = 1;
};

} // namespace platform
