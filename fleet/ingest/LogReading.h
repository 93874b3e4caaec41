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

// One record of the log fileName (its date is day, generation as in logRecordOrigin), with the
// given arrival (none: the time of day is unknown) and station; nothing when it does not have the
// daily-log shape. A record without its CR keeps no raw line.
std::optional<StoredRecord> storedLogRecord(const RecordSpan& span, const QString& fileName,
                                            QByteArrayView firstRecord, const QDate& day,
                                            const QString& station,
                                            const std::optional<QDateTime>& arrival,
                                            qint64 generation = 0);

// The records of cut, as storedLogRecord makes them.
LogBatch storedLogRecords(const RecordCut& cut, const QString& fileName, QByteArrayView firstRecord,
                          const QDate& day, const QString& station,
                          const std::optional<QDateTime>& arrival, qint64 generation = 0);

struct ImportOutcome
{
    int stored = 0;
    int duplicates = 0;
    int refused = 0;
};

// Loads one daily log into the store: the day from its name, times unknown, the order kept.
Result<ImportOutcome> importDailyLog(Store& store, const QString& path);

} // namespace fleet
