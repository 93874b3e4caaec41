#include "Convert.h"

// Placeholder bodies: the real conversions replace these.
Result<double> LeadingNumberValue(const QString&) { return 0.0; }
Result<double> StrictNumber(const QString&) { return fail(ErrorCode::TypeMismatch, "Type mismatch").value(); }
Result<qint16> ToInt16(double) { return qint16(0); }
Result<qint32> ToInt32(double) { return qint32(0); }
Result<qint16> StrictInt16(const QString&) { return qint16(0); }
Result<qint32> StrictInt32(const QString&) { return 0; }
Result<bool> ToBool(const QString&) { return false; }
