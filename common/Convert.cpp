#include "common/Convert.h"

#include <QVarLengthArray>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace {

Failure typeMismatch()
{
    return Failure{ErrorCode::TypeMismatch, QStringLiteral("Type mismatch")};
}

Failure overflow()
{
    return Failure{ErrorCode::Overflow, QStringLiteral("Overflow")};
}

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Value of a hexadecimal or octal digit, or -1.
int radixDigit(QChar c, int radix)
{
    const char16_t u = c.unicode();
    int v = -1;
    if (u >= u'0' && u <= u'9')
        v = u - u'0';
    else if (u >= u'a' && u <= u'f')
        v = u - u'a' + 10;
    else if (u >= u'A' && u <= u'F')
        v = u - u'A' + 10;
    return v < radix ? v : -1;
}

// What the scanner found at the start of a text.
struct Scan
{
    qsizetype end = 0;    // first character not part of the number
    bool digits = false;  // at least one digit of the mantissa (or of an &H / &O number)
    bool complete = true; // false when an exponent letter or sign had no digits after it
    Result<double> value = 0.0;
};

// A decimal number: sign, digits with at most one point, optional exponent. The digits are
// converted as one C-locale text so the result is the correctly rounded double.
Scan scanDecimal(QStringView s, qsizetype i)
{
    Scan scan;
    std::string text;
    if (i < s.size() && (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-'))) {
        if (s[i] == QLatin1Char('-'))
            text += '-';
        ++i;
    }
    // Decimal magnitude of the mantissa's first significant digit, to tell an overflow from an
    // underflow when the conversion reports either.
    long long magnitude = 0;
    bool significant = false;
    bool point = false;
    for (; i < s.size(); ++i) {
        const QChar c = s[i];
        if (isDigit(c)) {
            scan.digits = true;
            text += char(c.unicode());
            if (c != QLatin1Char('0'))
                significant = true;
            if (!point && significant)
                ++magnitude;
            else if (point && !significant)
                --magnitude;
        } else if (c == QLatin1Char('.') && !point) {
            point = true;
            text += '.';
        } else {
            break;
        }
    }
    scan.end = i;
    if (!scan.digits)
        return scan;

    if (i < s.size() && QStringLiteral("EeDd").contains(s[i])) {
        qsizetype j = i + 1;
        std::string exponent = "e";
        if (j < s.size() && (s[j] == QLatin1Char('+') || s[j] == QLatin1Char('-'))) {
            exponent += char(s[j].unicode());
            ++j;
        }
        long long expValue = 0;
        const qsizetype firstDigit = j;
        for (; j < s.size() && isDigit(s[j]); ++j) {
            exponent += char(s[j].unicode());
            expValue = std::min<long long>(expValue * 10 + (s[j].unicode() - u'0'), 1'000'000);
        }
        if (j > firstDigit) {
            text += exponent;
            magnitude += exponent[1] == '-' ? -expValue : expValue;
            scan.end = j;
        } else {
            scan.complete = false;
        }
    }

    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        if (significant && magnitude > 0)
            scan.value = overflow();
        else
            scan.value = text[0] == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc()) {
        scan.value = typeMismatch();
    } else {
        scan.value = value;
    }
    return scan;
}

// "&H" or "&O" followed by digits of that radix, read as an unsigned integer.
Scan scanRadix(QStringView s, qsizetype i)
{
    Scan scan;
    const int radix = s[i + 1].toUpper() == QLatin1Char('H') ? 16 : 8;
    i += 2;
    double value = 0.0;
    for (; i < s.size(); ++i) {
        const int d = radixDigit(s[i], radix);
        if (d < 0)
            break;
        scan.digits = true;
        value = value * radix + d;
    }
    scan.end = i;
    if (std::isinf(value))
        scan.value = overflow();
    else
        scan.value = value;
    return scan;
}

bool startsWithRadixPrefix(QStringView s, qsizetype i)
{
    if (i + 1 >= s.size() || s[i] != QLatin1Char('&'))
        return false;
    const QChar p = s[i + 1].toUpper();
    return p == QLatin1Char('H') || p == QLatin1Char('O');
}

Scan scanNumber(QStringView s, qsizetype i)
{
    return startsWithRadixPrefix(s, i) ? scanRadix(s, i) : scanDecimal(s, i);
}

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

QString trimBlanks(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// Halves to the even neighbour, whatever the floating-point environment's rounding mode.
double roundHalfEven(double value)
{
    const double below = std::floor(value);
    const double fraction = value - below;
    if (fraction < 0.5)
        return below;
    if (fraction > 0.5)
        return below + 1.0;
    return std::fmod(below, 2.0) == 0.0 ? below : below + 1.0;
}

template <typename Int> Result<Int> toInteger(double value)
{
    if (std::isnan(value))
        return overflow();
    const double rounded = roundHalfEven(value);
    if (rounded < double(std::numeric_limits<Int>::min()) ||
        rounded > double(std::numeric_limits<Int>::max()))
        return overflow();
    return Int(rounded);
}

template <typename Int> Result<Int> strictInteger(const QString& text)
{
    const Result<double> number = StrictNumber(text);
    if (!number)
        return number.failure();
    return toInteger<Int>(number.value());
}

} // namespace

Result<double> LeadingNumberValue(const QString& text)
{
    return LeadingNumberValue(QStringView(text));
}

Result<double> LeadingNumberValue(QStringView text)
{
    // Blanks and LFs are skipped wherever they stand: the number is read from the text without
    // them. A report's field seldom holds one, and then needs no copy at all.
    QVarLengthArray<QChar, 64> packed;
    bool skips = false;
    for (const QChar c : text) {
        if (isBlank(c) || c == QLatin1Char('\n')) {
            skips = true;
            break;
        }
    }
    if (skips) {
        for (const QChar c : text) {
            if (!isBlank(c) && c != QLatin1Char('\n'))
                packed.push_back(c);
        }
        text = QStringView(packed.constData(), packed.size());
    }
    const Scan scan = scanNumber(text, 0);
    if (!scan.digits)
        return 0.0;
    return scan.value;
}

Result<double> StrictNumber(const QString& text)
{
    const QString trimmed = trimBlanks(text);
    if (trimmed.isEmpty())
        return typeMismatch();
    const Scan scan = scanNumber(trimmed, 0);
    if (!scan.digits || !scan.complete || scan.end != trimmed.size())
        return typeMismatch();
    return scan.value;
}

Result<qint16> ToInt16(double value)
{
    return toInteger<qint16>(value);
}

Result<qint32> ToInt32(double value)
{
    return toInteger<qint32>(value);
}

Result<qint16> StrictInt16(const QString& text)
{
    return strictInteger<qint16>(text);
}

Result<qint32> StrictInt32(const QString& text)
{
    return strictInteger<qint32>(text);
}

Result<bool> ToBool(const QString& text)
{
    const QString trimmed = trimBlanks(text);
    if (trimmed.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0)
        return true;
    if (trimmed.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0)
        return false;
    const Result<double> number = StrictNumber(trimmed);
    if (!number)
        return number.failure();
    return number.value() != 0.0;
}
