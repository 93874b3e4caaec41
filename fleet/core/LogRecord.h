#pragma once
// The station's daily log, read back: file names, record boundaries and the record grammar.
//
// The station appends one record per report:
//   " 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello" CR LF
// vehicle, coordinate 1, coordinate 2 and field 2 as number items (a blank or "-" in front, one
// blank behind), field 5, field 6, the constant 0, then "|" and field 7 with the CR that ended the
// received line and usually its LF. The grammar is anchored at both ends: the four numbers at the
// front and the ", 0 ,|" before the text, so texts and fields 5 and 6 may hold commas, and numbers
// may carry a decimal comma (a station running under such a locale writes them so). Fields 5 and 6
// are split at the first comma between them. The text is everything after the record's first "|".
//
// Records end at each CR; LFs at the start of a record belong to the previous CR and are skipped.

#include "fleet/core/Position.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDate>
#include <QList>
#include <QString>

#include <optional>

namespace fleet {

// The date a daily-log name stands for ("MM-DD-YYYY"); nothing for any other name.
std::optional<QDate> dailyLogDate(const QString& fileName);

// One record's fields (vehicle, coordinates, fields 2, 5, 6 and the text); nothing when the record
// does not have the daily-log shape. The record is given without its CR and LF.
std::optional<Position> parseLogRecord(QByteArrayView record);

struct RecordSpan
{
    qint64 offset = 0;  // of the record's first byte, leading LFs skipped
    QByteArray bytes;   // the record with its CR and LF when it has them
    bool ended = false; // ends with CR (and the LF after it, when that is there)
};

struct RecordCut
{
    QList<RecordSpan> records;
    qint64 consumed = 0; // bytes of the input that the records (and skipped LFs) took
};

// Cuts data (which starts at file offset base) into records. A last piece without CR is a record
// only when takeUnended is set (the file is complete); otherwise it is left unconsumed.
RecordCut cutRecords(QByteArrayView data, qint64 base, bool takeUnended);

// The dedupe key of a record read from a daily log: the log's name, a hash of its first record, the
// record's offset and a hash of the record, and the file's generation when it is not 0 (how often
// the file was found cut short and written again). The same file read twice, by import or by
// following, gives the same keys; another station's log of the same day does not, nor does the
// same text written again after the file was cut.
QString logRecordOrigin(const QString& fileName, QByteArrayView firstRecord, qint64 offset,
                        QByteArrayView record, qint64 generation = 0);

// The first record of a file's contents (up to and including its first CR, or all of it).
QByteArrayView firstRecordOf(QByteArrayView contents);

} // namespace fleet
