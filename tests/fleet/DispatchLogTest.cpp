// How `ombrel-fleet commands` prints the log: a terminal never gets a control character from a
// text, a spreadsheet never runs one as a formula, and JSON keeps every field.
#include "fleet/core/DispatchLog.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace fleet;

namespace {

// Builds a record in which the fields that do not vary are fixed, so the expected rows can be
// written out whole. The outcome comes 250 ms after the command, 14:02:11.000 and 14:02:11.250, so
// a format that mixed up its two times would fail.
CommandRecord command(const QString& text, const QString& outcome)
{
    CommandRecord c;
    c.key = QStringLiteral("c-1");
    c.time = QDateTime(QDate(2026, 12, 25), QTime(14, 2, 11), Qt::UTC);
    c.desk = QStringLiteral("North");
    c.station = QStringLiteral("Harbour");
    c.vehicle = -12;
    c.kind = QStringLiteral("message");
    c.text = text;
    c.outcome = outcome;
    c.outcomeTime = c.time.addMSecs(250);
    return c;
}

TEST(DispatchLog, eachFormatKeepsTheTextsAndNeitherTerminalNorSpreadsheetRunsThem)
{
    // A line break, an escape character, a backslash and U+0085, which is a control character
    // above ASCII; its "=" is not at the start.
    const QString hostile = QStringLiteral("Hi\r\n\x1b[31m\\ \u0085=1+2");
    const QList<CommandRecord> log = {command(hostile, QStringLiteral("refused: text has a "
                                                                      "control character")),
                                      command(QStringLiteral("=HYPERLINK(\"x\")"),
                                              QStringLiteral("sent"))};
    const QByteArray text = commandsText(log);
    // The backslash itself is doubled, so a typed "\x0d" cannot be taken for an escaped carriage
    // return. U+0085 appears as its code point, not as its UTF-8 bytes.
    EXPECT_TRUE(text.contains("Hi\\x0d\\x0a\\x1b[31m\\\\ \\x85=1+2")) << text.constData();
    // The cast matters where char is signed: a UTF-8 byte from 0x80 up would be negative and fail
    // the comparison.
    for (char c : text)
        EXPECT_TRUE(c == '\n' || uchar(c) >= 0x20) << int(c);
    EXPECT_TRUE(text.contains("2026-12-25T14:02:11.000Z  North"));

    const QByteArray csv = commandsCsv(log);
    // Only the header is taken by index, because the first record holds a line feed of its own.
    const QList<QByteArray> lines = csv.split('\n');
    EXPECT_EQ(lines[0], QByteArray("time,desk,station,vehicle,kind,text,outcome,outcome_time\r"));
    // CSV keeps the characters as they are inside quotes. The number -12 stays bare, and an "="
    // further in gets no apostrophe.
    EXPECT_TRUE(csv.contains(",-12,message,\"Hi\r\n\x1b[31m\\ \xc2\x85=1+2\",refused: text has a "
                             "control character,2026-12-25T14:02:11.250Z\r\n"))
        << csv.constData();
    // Here "=" comes first, so an apostrophe goes before it, and the inner quotes are doubled.
    EXPECT_TRUE(csv.contains(",\"'=HYPERLINK(\"\"x\"\")\",sent,")) << csv.constData();

    const QJsonArray json = QJsonDocument::fromJson(commandsJson(log)).array();
    ASSERT_EQ(json.size(), 2);
    const QJsonObject first = json[0].toObject();
    EXPECT_EQ(first["text"].toString(), hostile);
    EXPECT_EQ(first["vehicle"].toInt(), -12);
    EXPECT_EQ(first["outcome_time"].toString(), QStringLiteral("2026-12-25T14:02:11.250Z"));
    // QJsonObject gives its keys sorted, hence the alphabetical list.
    EXPECT_EQ(first.keys(), (QStringList{"desk", "id", "kind", "outcome", "outcome_time",
                                         "station", "text", "time", "vehicle"}));
    CommandRecord waiting = command(QStringLiteral("x"), kOutcomeWaiting);
    waiting.outcomeTime.reset();
    EXPECT_TRUE(commandJson(waiting)["outcome_time"].isNull());
}

} // namespace
