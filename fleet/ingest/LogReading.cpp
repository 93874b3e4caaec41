#include "fleet/ingest/LogReading.h"

#include <QFile>
#include <QFileInfo>

namespace fleet {

LogBatch storedLogRecords(const RecordCut& cut, const QString& fileName, QByteArrayView firstRecord,
                          const QDate& day, const QString& station,
                          const std::optional<QDateTime>& arrival)
{
    LogBatch batch;
    for (const RecordSpan& span : cut.records) {
        QByteArrayView body(span.bytes);
        while (body.endsWith('\n') || body.endsWith('\r'))
            body.chop(1);
        std::optional<Position> position = parseLogRecord(body);
        if (!position) {
            ++batch.refused;
            continue;
        }
        position->arrival = arrival;
        position->day = day;
        position->station = station;
        if (span.ended)
            position->raw = span.bytes;
        batch.records.append(StoredRecord{
            std::move(*position), logRecordOrigin(fileName, firstRecord, span.offset, body)});
    }
    return batch;
}

Result<ImportOutcome> importDailyLog(Store& store, const QString& path)
{
    const QFileInfo info(path);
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
