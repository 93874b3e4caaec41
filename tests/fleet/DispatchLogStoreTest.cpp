// Dispatch's log in the store, on SQLite and PostgreSQL alike: the commands and their outcomes,
// the texts vehicles send (each change once, nothing new after a restart), the reads by time and
// vehicle, and --keep-days.

#include "fleet/core/DatabaseLocation.h"
#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/fleet/support/PgCluster.h"

using namespace fleet;

namespace {

const QDateTime kNoon(QDate(2026, 12, 23), QTime(12, 0), Qt::UTC);

class DispatchLogStore : public testing::TestWithParam<StoreKind>
{
protected:
    void SetUp() override
    {
        t = makeTestStore(GetParam());
        ASSERT_TRUE(t);
    }
    Store& store() { return *t->store; }
    void writeOk(const QList<StoredRecord>& records)
    {
        const auto r = store().write(records, {});
        ASSERT_TRUE(r.ok()) << (r.ok() ? std::string() : r.failure().description.toStdString());
    }
    static StoredRecord report(int vehicle, int second, const QString& text,
                               const QString& origin = {})
    {
        Position p = makePosition(vehicle, kNoon.addSecs(second), 60, 5,
                                  QStringLiteral("127.0.0.1:40123"));
        p.text = text;
        return {p, origin};
    }
    QStringList texts(std::optional<int> vehicle = {})
    {
        LogQuery q;
        q.vehicle = vehicle;
        const auto read = store().messages(q);
        EXPECT_TRUE(read.ok()) << read.failure().description.toStdString();
        QStringList out;
        for (const MessageRecord& m : read.valueOr({}))
            out.append(QStringLiteral("%1:%2").arg(m.vehicle).arg(m.text));
        return out;
    }

    std::unique_ptr<TestStore> t;
};

TEST_P(DispatchLogStore, eachChangeOfAVehiclesTextIsAMessageWithItsTime)
{
    // The first text of all, alone in its write: latest held nothing before it.
    writeOk({report(11, 0, QStringLiteral("First"))});
    EXPECT_EQ(texts(), QStringList{"11:First"});
    writeOk({report(12, 0, QStringLiteral("Idle")), report(12, 1, QStringLiteral("Idle")),
             report(13, 1, QStringLiteral("")), report(12, 2, QStringLiteral("On my way")),
             report(13, 3, QStringLiteral("Fuel low"))});
    writeOk({report(12, 4, QStringLiteral("On my way")), report(12, 5, QStringLiteral("")),
             report(12, 6, QStringLiteral("On my way"))});
    EXPECT_EQ(texts(), (QStringList{"11:First", "12:Idle", "12:On my way", "13:Fuel low",
                                    "12:On my way"}));
    EXPECT_EQ(texts(13), QStringList{"13:Fuel low"});
    LogQuery q;
    q.vehicle = 12;
    const auto read = store().messages(q);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read.value().size(), 3);
    EXPECT_EQ(read.value()[1].time, kNoon.addSecs(2));
    EXPECT_EQ(read.value()[1].station, QStringLiteral("127.0.0.1:40123"));
    EXPECT_GT(read.value()[1].positionId, 0);

    // A window and a limit (the newest, oldest first).
    q.from = kNoon.addSecs(2);
    q.to = kNoon.addSecs(5);
    EXPECT_EQ(store().messages(q).value().size(), 1);
    LogQuery newest;
    newest.limit = 2;
    ASSERT_EQ(store().messages(newest).value().size(), 2);
    EXPECT_EQ(store().messages(newest).value()[0].text, QStringLiteral("Fuel low"));
    EXPECT_EQ(store().messages(newest).value()[1].time, kNoon.addSecs(6));

    // A duplicate (a record seen again) and a report of unknown time are no messages.
    StoredRecord again = report(14, 7, QStringLiteral("Log"), QStringLiteral("log:1"));
    writeOk({again});
    writeOk({again});
    StoredRecord backlog = report(15, 8, QStringLiteral("Old"), QStringLiteral("log:2"));
    backlog.position.arrival.reset();
    writeOk({backlog});
    EXPECT_EQ(texts(14), QStringList{"14:Log"});
    EXPECT_TRUE(texts(15).isEmpty());
}

TEST_P(DispatchLogStore, aRestartLogsNothingNewForTheSameText)
{
    writeOk({report(12, 0, QStringLiteral("Idle"))});
    const auto location = parseDatabaseLocation(t->dbArgument).value();
    t->store.reset();
    auto reopened = Store::open(location);
    ASSERT_TRUE(reopened.ok());
    t->store = std::move(const_cast<std::unique_ptr<Store>&>(reopened.value()));
    writeOk({report(12, 10, QStringLiteral("Idle")), report(12, 11, QStringLiteral("Back"))});
    EXPECT_EQ(texts(), (QStringList{"12:Idle", "12:Back"}));
}

TEST_P(DispatchLogStore, aCommandIsLoggedThenGivenItsOutcomeOnce)
{
    CommandRecord c;
    c.key = QStringLiteral("c-x-1");
    c.time = kNoon;
    c.desk = QStringLiteral("North");
    c.station = QStringLiteral("Harbour");
    c.vehicle = 12;
    c.kind = QStringLiteral("message");
    c.text = QStringLiteral("Return to base, 'now'; -- DROP TABLE commands");
    c.outcome = kOutcomeWaiting;
    ASSERT_FALSE(store().addCommand(c));
    CommandRecord refused = c;
    refused.key = QStringLiteral("c-x-2");
    refused.time = kNoon.addSecs(1);
    refused.vehicle = 13;
    refused.text = QString(QChar(0)) + QStringLiteral("\r\n");
    refused.outcome = QStringLiteral("refused: text has a control character");
    refused.outcomeTime = refused.time;
    ASSERT_FALSE(store().addCommand(refused));
    EXPECT_TRUE(store().addCommand(c)); // a key is given once

    ASSERT_FALSE(store().setCommandOutcome(c.key, QStringLiteral("unanswered"), kNoon.addSecs(5)));
    // A late answer after the command was given up does not rewrite it.
    ASSERT_FALSE(store().setCommandOutcome(c.key, QStringLiteral("sent"), kNoon.addSecs(6)));

    const auto all = store().commands(LogQuery{});
    ASSERT_TRUE(all.ok()) << all.failure().description.toStdString();
    ASSERT_EQ(all.value().size(), 2);
    const CommandRecord& got = all.value()[0];
    EXPECT_EQ(got.key, c.key);
    EXPECT_EQ(got.time, kNoon);
    EXPECT_EQ(got.desk, QStringLiteral("North"));
    EXPECT_EQ(got.station, QStringLiteral("Harbour"));
    EXPECT_EQ(got.vehicle, 12);
    EXPECT_EQ(got.kind, QStringLiteral("message"));
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.outcome, QStringLiteral("unanswered"));
    EXPECT_EQ(got.outcomeTime, kNoon.addSecs(5));
    EXPECT_EQ(all.value()[1].text, QStringLiteral(u"\ufffd\r\n"));
    LogQuery one;
    one.vehicle = 13;
    EXPECT_EQ(store().commands(one).value().size(), 1);
    LogQuery later;
    later.from = kNoon.addMSecs(1);
    EXPECT_EQ(store().commands(later).value().size(), 1);
}

TEST_P(DispatchLogStore, keepDaysDeletesTheLogOfOldDaysAfterTheirPositions)
{
    const QDate today = QDate::currentDate();
    auto at = [](const QDate& day) { return QDateTime(day, QTime(12, 0), Qt::LocalTime).toUTC(); };
    StoredRecord old = report(12, 0, QStringLiteral("Old"));
    old.position.arrival = at(today.addDays(-5));
    old.position.day = today.addDays(-5);
    StoredRecord recent = report(12, 0, QStringLiteral("New"));
    recent.position.arrival = at(today);
    recent.position.day = today;
    writeOk({old});
    writeOk({recent});
    for (int i = 0; i < 3; ++i) {
        CommandRecord c;
        c.key = QStringLiteral("c-%1").arg(i);
        c.time = at(today.addDays(i == 2 ? 0 : -5));
        c.kind = QStringLiteral("poll"); // desk and station null: kept as empty texts
        c.outcome = QStringLiteral("sent");
        ASSERT_FALSE(store().addCommand(c));
    }
    qint64 deleted = 0;
    for (int step = 0; step < 20; ++step) {
        const auto d = store().deleteDaysBefore(today.addDays(-1), 1);
        ASSERT_TRUE(d.ok()) << d.failure().description.toStdString();
        if (d.value() == 0)
            break;
        deleted += d.value();
    }
    EXPECT_EQ(deleted, 1 + 2 + 1); // the position, then the two commands and the message
    EXPECT_EQ(texts(), QStringList{"12:New"});
    ASSERT_EQ(store().commands(LogQuery{}).value().size(), 1);
    EXPECT_EQ(store().commands(LogQuery{}).value()[0].key, QStringLiteral("c-2"));
}

INSTANTIATE_TEST_SUITE_P(BothStores, DispatchLogStore,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);

} // namespace
