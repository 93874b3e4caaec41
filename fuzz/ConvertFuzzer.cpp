// The number and truth-value conversions on arbitrary Latin-1 text, checked against each other and
// against the rounding rule (halves to the even neighbour) done here with the FPU's own
// round-to-nearest-even.

#include "common/Convert.h"

#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

[[noreturn]] void violated(const char* what, const QString& text)
{
    std::fprintf(stderr, "invariant violated: %s\ntext: \"%s\"\n", what,
                 text.toLatin1().toHex(' ').constData());
    std::abort();
}

void check(bool condition, const char* what, const QString& text)
{
    if (!condition)
        violated(what, text);
}

bool sameDouble(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool sameResult(const Result<double>& a, const Result<double>& b)
{
    if (a.ok() != b.ok())
        return false;
    return a.ok() ? sameDouble(a.value(), b.value()) : a.failure().code == b.failure().code;
}

template <typename Int>
void checkWhole(const char* name, const QString& text, double value, const Result<Int>& whole)
{
    std::fesetround(FE_TONEAREST);
    const double rounded = std::nearbyint(value);
    const bool fits = !std::isnan(rounded) && rounded >= double(std::numeric_limits<Int>::min()) &&
                      rounded <= double(std::numeric_limits<Int>::max());
    if (whole.ok() != fits)
        violated(name, text);
    if (whole.ok() && double(whole.value()) != rounded)
        violated(name, text);
    if (!whole.ok() && whole.failure().code != ErrorCode::Overflow)
        violated(name, text);
}

// Blanks and tabs only, as the conversions trim them (not QString::trimmed's wider set).
QString trimBlanks(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

bool isKnownFailure(const Failure& failure)
{
    return failure.code == ErrorCode::TypeMismatch || failure.code == ErrorCode::Overflow;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), qsizetype(size));

    const Result<double> leading = LeadingNumberValue(text);
    const Result<double> strict = StrictNumber(text);

    check(!leading.ok() || std::isfinite(leading.value()), "LeadingNumberValue is not finite",
          text);
    check(leading.ok() || isKnownFailure(leading.failure()), "LeadingNumberValue failure code",
          text);
    check(!strict.ok() || std::isfinite(strict.value()), "StrictNumber is not finite", text);
    check(strict.ok() || isKnownFailure(strict.failure()), "StrictNumber failure code", text);

    // A whole-text number is also the text's leading number, with the same value or failure.
    if (strict.ok() || strict.failure().code == ErrorCode::Overflow)
        check(sameResult(strict, leading), "StrictNumber and LeadingNumberValue disagree", text);

    // The report parser reads a field up to the next "|" and relies on the value ending there.
    const qsizetype bar = text.indexOf(QLatin1Char('|'));
    if (bar >= 0)
        check(sameResult(LeadingNumberValue(text.left(bar)), leading),
              "a leading number reads past a |", text);

    // A number written back with 17 significant digits reads as the same value.
    if (strict.ok()) {
        const QString again = QString::number(strict.value(), 'g', 17);
        const Result<double> reread = StrictNumber(again);
        check(reread.ok() && reread.value() == strict.value(),
              "a number does not read back as itself", text);
    }

    const Result<qint16> int16 = StrictInt16(text);
    const Result<qint32> int32 = StrictInt32(text);
    if (!strict.ok()) {
        check(!int16.ok() && int16.failure().code == strict.failure().code,
              "StrictInt16 accepts what StrictNumber refuses", text);
        check(!int32.ok() && int32.failure().code == strict.failure().code,
              "StrictInt32 accepts what StrictNumber refuses", text);
    } else {
        checkWhole("StrictInt16 is not the rounded number", text, strict.value(), int16);
        checkWhole("StrictInt32 is not the rounded number", text, strict.value(), int32);
    }
    if (leading.ok()) {
        checkWhole("ToInt16 is not the rounded number", text, leading.value(),
                   ToInt16(leading.value()));
        checkWhole("ToInt32 is not the rounded number", text, leading.value(),
                   ToInt32(leading.value()));
    }

    // True / False in any case, else a number, true unless zero.
    const Result<bool> truth = ToBool(text);
    const QString word = trimBlanks(text);
    if (word.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        check(truth.ok() && truth.value(), "True is not true", text);
    else if (word.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        check(truth.ok() && !truth.value(), "False is not false", text);
    else if (strict.ok())
        check(truth.ok() && truth.value() == (strict.value() != 0.0),
              "a number's truth is not whether it is non-zero", text);
    else
        check(!truth.ok() && truth.failure().code == strict.failure().code,
              "ToBool accepts what is neither a truth word nor a number", text);
    return 0;
}
