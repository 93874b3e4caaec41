/*
 * Turns the records cut from a daily log into stored records, and loads a whole log file into the
 * store. A span is parsed, given the day, station and arrival its caller knows, and paired with an
 * origin computed from the file name, the log's first record, the offset and the record's body.
 * Spans that do not parse are counted as refused and otherwise left out.
 */
#include "fleet/ingest/LogReading.h"

#include <QFile>
#include <QFileInfo>

namespace fleet {

std::optional<StoredRecord> storedLogRecord(const RecordSpan& span, const QString& fileName,
                                            QByteArrayView firstRecord, const QDate& day,
                                            const QString& station,
                                            const std::optional<QDateTime>& arrival,
                                            qint64 generation)
{
    QByteArrayView body(span.bytes);
    // The line end goes before parsing and before the origin is computed, so a record gives the
    // same body whether its CR has landed or not.
    while (body.endsWith('\n') || body.endsWith('\r'))
        body.chop(1);
    std::optional<Position> position = parseLogRecord(body);
    if (!position)
        return std::nullopt;
    position->arrival = arrival;
    position->day = day;
    position->station = station;
    if (span.ended)
        position->raw = span.bytes;
    return StoredRecord{std::move(*position),
                        logRecordOrigin(fileName, firstRecord, span.offset, body, generation)};
}

LogBatch storedLogRecords(const RecordCut& cut, const QString& fileName, QByteArrayView firstRecord,
                          const QDate& day, const QString& station,
                          const std::optional<QDateTime>& arrival, qint64 generation)
{
    LogBatch batch;
    for (const RecordSpan& span : cut.records) {
        if (std::optional<StoredRecord> record =
                storedLogRecord(span, fileName, firstRecord, day, station, arrival, generation))
            batch.records.append(std::move(*record));
        else
            ++batch.refused;
    }
    return batch;
}

Result<ImportOutcome> importDailyLog(Store& store, const QString& path)
{
    const QFileInfo info(path);
    // Checked before the file is opened: without a date in the name the records would have no day.
    const std::optional<QDate> day = dailyLogDate(info.fileName());
    if (!day)
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("%1: not a daily log name (MM-DD-YYYY)").arg(path)};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Failure{ErrorCode::FileAccess,
                       QStringLiteral("cannot read %1: %2").arg(path, file.errorString())};
    const QByteArray contents = file.readAll();
    const RecordCut cut = cutRecords(contents, 0, true);
    const LogBatch batch = storedLogRecords(cut, info.fileName(), firstRecordOf(contents), *day,
                                            info.absolutePath(), std::nullopt);
    ImportOutcome outcome;
    outcome.refused = batch.refused;
    // 45,000 records go to the store in three writes of 20,000, 20,000 and 5,000. When one fails,
    // its failure is returned in place of the counts, and the writes before it are not undone
    // here.
    for (qsizetype start = 0; start < batch.records.size(); start += 20'000) {
        const Result<WriteOutcome> written = store.write(batch.records.mid(start, 20'000), {});
        if (!written)
            return written.failure();
        outcome.stored += written.value().stored;
        outcome.duplicates += written.value().duplicates;
    }
    return outcome;
}

} // namespace fleet
