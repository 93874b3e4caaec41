#pragma once
// Number and truth-value conversions shared by the receive path and the port configuration.
//
// Two ways to read a number from a text:
// - LeadingNumberValue reads the numeric start of a text and ignores what follows (report fields);
// - StrictNumber demands that the whole text is a number, blanks around it allowed (stored
//   settings, the redirect port).
// Conversions to whole numbers round to the nearest integer, halves to the even neighbour
// (2.5 -> 2, 3.5 -> 4, -2.5 -> -2), and fail outside the target range.

#include "common/Failure.h"

#include <QString>

// Blanks, tabs and line feeds are skipped wherever they stand; then an optional sign, digits with
// at most one decimal point and an optional exponent (E or D, optional sign, digits). "&H" and "&O"
// introduce hexadecimal and octal integers, read as unsigned values (&HFFFF is 65535). No digit
// gives 0. Fails when the value is too large for a double.
Result<double> LeadingNumberValue(const QString& text);
Result<double> LeadingNumberValue(QStringView text);

// The whole text must be a number in the form above (blanks before and after allowed).
Result<double> StrictNumber(const QString& text);

Result<qint16> ToInt16(double value);
Result<qint32> ToInt32(double value);

// StrictNumber followed by ToInt16 / ToInt32.
Result<qint16> StrictInt16(const QString& text);
Result<qint32> StrictInt32(const QString& text);

// "True" / "False" in any letter case; a number is true unless it is zero; anything else fails.
Result<bool> ToBool(const QString& text);
