#pragma once
// Daily-log records as stored records: the shared step of import and follow.

#include "fleet/core/LogRecord.h"
#include "fleet/store/Store.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace fleet {

struct LogBatch
{
    QList<StoredRecord> records;
    int refused = 0; // records that do not have the daily-log shape
};

// The records of cut, read from the log fileName (its date is day), with the given arrival (none:
// the time of day is unknown) and station. A record without its CR keeps no raw line.
LogBatch storedLogRecords(const RecordCut& cut, const QString& fileName, QByteArrayView firstRecord,
                          const QDate& day, const QString& station,
                          const std::optional<QDateTime>& arrival);

struct ImportOutcome
{
    int stored = 0;
    int duplicates = 0;
    int refused = 0;
};

// Loads one daily log into the store: the day from its name, times unknown, the order kept.
Result<ImportOutcome> importDailyLog(Store& store, const QString& path);

} // namespace fleet
