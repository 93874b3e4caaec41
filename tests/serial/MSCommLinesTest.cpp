// Modem-line changes and line errors: no machine here has modem lines or a UART that makes
// errors, so a fake stands at the ioctl boundary while the port is a real pseudo-terminal.
#include "serial/MSComm.h"
#include "tests/serial/PortTestSupport.h"
#include "tests/support/PtyPair.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Answers with whatever the test last stored, whichever descriptor is asked about. calls counts
// reads of the lines and of the counters but not of the output queue, so a test can tell whether
// polling goes on.
class FakeLineProbe : public LineProbe
{
public:
    std::optional<int> modemLines(int) override
    {
        ++calls;
        return lines;
    }
    std::optional<LineCounters> counters(int) override
    {
        ++calls;
        return counts;
    }
    int driverOutputQueue(int) override { return outputQueue; }

    // Zero means a driver that reports its lines with none of them raised; an empty optional means
    // a driver that cannot report them. The same goes for counts.
    std::optional<int> lines = 0;
    std::optional<LineCounters> counts = LineCounters{};
    int outputQueue = 0;
    int calls = 0;
};

class LinesThroughFake : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        comm.setDeviceResolver([this](int) { return pty.devicePath(); });
        comm.setLineProbe(probe);
        QObject::connect(&comm, &MSComm::OnComm, [this] {
            // Recorded before onEvent runs, so the hook finds its own event already in the list.
            events << comm.CommEvent();
            if (onEvent)
                onEvent(comm.CommEvent());
        });
    }

    void open()
    {
        ASSERT_FALSE(comm.setPortOpen(true));
        pty.closeSlave();
    }

    // Waits for the first event, then a few more polls for anything that should not come.
    void settle()
    {
        // The result is ignored on purpose: where no event is expected the wait runs out and the
        // test goes on to compare an empty list.
        waitUntil([&] { return !events.isEmpty(); }, 1000);
        runEventLoopFor(4 * MSComm::kLinePollMs);
    }

    // Declared before comm and so destroyed after it: the pseudo-terminal outlasts the port.
    PtyPair pty;
    MSComm comm;
    // Shared with comm, so values changed here after the port is open are what the next poll
    // reads.
    std::shared_ptr<FakeLineProbe> probe = std::make_shared<FakeLineProbe>();
    QList<qint16> events;
    std::function<void(qint16)> onEvent;
};

struct ChangeCase
{
    const char* name;
    int linesBefore;
    int linesAfter;
    // Edits the counters once the port is open; empty when just the lines change.
    std::function<void(LineCounters&)> count;
    QList<qint16> expected;
};

void PrintTo(const ChangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class LineChange : public LinesThroughFake, public ::testing::WithParamInterface<ChangeCase>
{
};

TEST_P(LineChange, raisesItsEventsOnce)
{
    const ChangeCase& c = GetParam();
    // Set before the open, so that it is the state later polls are compared with. Setting it
    // afterwards would turn the starting lines into a change.
    probe->lines = c.linesBefore;
    open();
    probe->lines = c.linesAfter;
    if (c.count)
        c.count(*probe->counts);
    settle();
    EXPECT_EQ(events, c.expected);
    EXPECT_TRUE(comm.PortOpen());
}

using namespace ModemLine;
namespace E = CommEventCode;
// A change in the line level raises an event, except that the end of a ring raises none. A counter
// that moved raises its event once however far it moved: 300 lost bytes give one RxOver. In the
// twice-toggled case the level reads the same before and after, so just the counter, up by 2,
// gives the change away. Expected lists are in order, with line events ahead of errors.
INSTANTIATE_TEST_SUITE_P(
    Table, LineChange,
    ::testing::Values(
        ChangeCase{"CTS rises", 0, Cts, {}, {E::Cts}},
        ChangeCase{"DSR falls", Dsr | Cts, Cts, {}, {E::Dsr}},
        ChangeCase{"CD rises", 0, Cd, {}, {E::Cd}},
        ChangeCase{"ring starts", 0, Ring, {}, {E::Ring}}, ChangeCase{"ring ends", Ring, 0, {}, {}},
        ChangeCase{"CTS and CD together", 0, Cts | Cd, {}, {E::Cts, E::Cd}},
        ChangeCase{"CTS toggled twice between polls",
                   Cts,
                   Cts,
                   [](LineCounters& c) { c.cts += 2; },
                   {E::Cts}},
        ChangeCase{"a ring counted", 0, 0, [](LineCounters& c) { c.ring += 1; }, {E::Ring}},
        ChangeCase{"break", 0, 0, [](LineCounters& c) { c.brk += 1; }, {E::Break}},
        ChangeCase{"framing errors", 0, 0, [](LineCounters& c) { c.frame += 5; }, {E::Frame}},
        ChangeCase{"overrun", 0, 0, [](LineCounters& c) { c.overrun += 1; }, {E::Overrun}},
        ChangeCase{"driver buffer overflow",
                   0,
                   0,
                   [](LineCounters& c) { c.bufOverrun += 300; },
                   {E::RxOver}},
        ChangeCase{"parity error", 0, 0, [](LineCounters& c) { c.parity += 1; }, {E::RxParity}},
        ChangeCase{"framing and parity at once",
                   0,
                   0,
                   [](LineCounters& c) {
                       c.frame += 1;
                       c.parity += 2;
                   },
                   {E::Frame, E::RxParity}},
        ChangeCase{"CTS with a framing error",
                   0,
                   Cts,
                   [](LineCounters& c) { c.frame += 1; },
                   {E::Cts, E::Frame}},
        ChangeCase{"nothing changes", Cts | Dsr, Cts | Dsr, {}, {}}));

// Drivers count from long before the port opens, so the 40 framing and 3 parity errors are the
// starting point and just a rise above them is an event.
TEST_F(LinesThroughFake, countersAlreadyRunningAtOpenAreNotReportedAsNewErrors)
{
    probe->counts->frame = 40;
    probe->counts->parity = 3;
    open();
    runEventLoopFor(4 * MSComm::kLinePollMs);
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(LinesThroughFake, aDriverWithoutLinesOrCountersIsNotPolledAndRaisesNothing)
{
    probe->lines.reset();
    probe->counts.reset();
    open();
    // Opening may probe the driver to learn what it supports; after that the number must stand
    // still.
    const int callsAtOpen = probe->calls;
    runEventLoopFor(4 * MSComm::kLinePollMs);
    EXPECT_EQ(probe->calls, callsAtOpen);
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(LinesThroughFake, aPromptOpenOverAnErrorDoesNotRaiseItAgain)
{
    // The size check lets just the first event run the nested loop. If the nested polls raised the
    // error again, it would show up as a second entry in events.
    onEvent = [&](qint16 code) {
        // What a modal prompt does: the event loop keeps running, line polls included.
        if (code == CommEventCode::Frame && events.size() == 1)
            runEventLoopFor(4 * MSComm::kLinePollMs);
    };
    open();
    probe->counts->frame += 1;
    settle();
    EXPECT_EQ(events, QList<qint16>{CommEventCode::Frame});
}

// Both counters rise before the same poll, which would give Break and then Overrun. The Break
// handler closes the port, so the poll must look at the port again before it raises the next
// event.
TEST_F(LinesThroughFake, closingThePortInAnEventDropsTheRestOfThatPoll)
{
    onEvent = [&](qint16) { comm.setPortOpen(false); };
    open();
    probe->counts->brk += 1;
    probe->counts->overrun += 1;
    settle();
    EXPECT_EQ(events, QList<qint16>{CommEventCode::Break});
    EXPECT_FALSE(comm.PortOpen());
}

TEST_F(LinesThroughFake, theDriversOutputQueueCountsInOutBufferCount)
{
    open();
    // 7 differs from the 3 bytes sent, so the count can be told apart from the component's own.
    probe->outputQueue = 7;
    ASSERT_FALSE(comm.Output(QStringLiteral("abc")));
    // The pseudo-terminal took the three bytes at once; what remains is the driver's count.
    EXPECT_EQ(comm.OutBufferCount(), 7);
    comm.setPortOpen(false);
    // The fake still says 7, so a closed port must not ask the driver.
    EXPECT_EQ(comm.OutBufferCount(), 0);
}

TEST(LineProbeOnPty, aPseudoTerminalHasNoModemLinesOrCounters)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    MSComm comm;
    comm.setDeviceResolver([&](int) { return pty.devicePath(); });
    ASSERT_FALSE(comm.setPortOpen(true));
    // The probe the fake stands in for, here asked about a device that supports neither call.
    const std::shared_ptr<LineProbe> real = MakeIoctlLineProbe();
    // The component's own descriptor is private; the test's subordinate handle is the same device.
    const int fd = ::open(pty.devicePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        GTEST_SKIP() << "cannot open the device a second time (not root)";
    // Must be empty and not a zero value, since empty is what keeps such a device from being
    // polled.
    EXPECT_FALSE(real->modemLines(fd).has_value());
    EXPECT_FALSE(real->counters(fd).has_value());
    // The queue has no empty answer; with nothing written it is 0.
    EXPECT_EQ(real->driverOutputQueue(fd), 0);
    ::close(fd);
}

} // namespace
