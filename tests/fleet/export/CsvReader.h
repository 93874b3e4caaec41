#pragma once
// A strict RFC 4180 reader for the tests: records end with CR LF (or LF, as some writers end
// them), quoted fields may hold anything, a quote inside one is doubled. Gives no records when
// the text is not well-formed.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

inline std::optional<QList<QStringList>> readCsv(const QString& text)
{
    QList<QStringList> records;
    QStringList record;
    QString field;
    qsizetype i = 0;
    const qsizetype n = text.size();
    bool fieldStarted = false;
    while (i < n) {
        const QChar c = text[i];
        if (c == u'"' && !fieldStarted && field.isEmpty()) {
            ++i;
            for (;;) {
                if (i >= n)
                    return std::nullopt; // unterminated quote
                if (text[i] == u'"') {
                    if (i + 1 < n && text[i + 1] == u'"') {
                        field += u'"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
            fieldStarted = true;
            if (i < n && text[i] != u',' && text[i] != u'\r' && text[i] != u'\n')
                return std::nullopt; // text after a closing quote
            continue;
        }
        if (c == u',') {
            record.append(field);
            field.clear();
            fieldStarted = false;
            ++i;
        } else if (c == u'\r' || c == u'\n') {
            if (c == u'\r') {
                if (i + 1 >= n || text[i + 1] != u'\n')
                    return std::nullopt; // a bare CR outside quotes
                ++i;
            }
            ++i;
            record.append(field);
            records.append(record);
            record.clear();
            field.clear();
            fieldStarted = false;
        } else if (c == u'"') {
            return std::nullopt; // a quote inside an unquoted field
        } else {
            field += c;
            fieldStarted = true;
            ++i;
        }
    }
    if (fieldStarted || !record.isEmpty()) {
        record.append(field);
        records.append(record);
    }
    return records;
}
