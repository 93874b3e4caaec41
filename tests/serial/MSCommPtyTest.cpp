// The serial component against real pseudo-terminals: the station opens the subordinate side
// through the resolver, the test plays the radio modem on the controlling side.
#include "serial/LineSettings.h"
#include "serial/MSComm.h"
#include "tests/serial/PortTestSupport.h"
#include "tests/support/PtyPair.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Includes NUL, CR, LF, XON, XOFF and 0xFF, the bytes a terminal not in raw mode would change,
// swallow or act on.
QByteArray allByteValues()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(char(i));
    return bytes;
}

// A fixed seed gives the same bytes on every run, because the standard defines the sequence of
// mt19937. A failure can therefore be repeated.
QByteArray randomBytes(qsizetype size, unsigned seed)
{
    std::mt19937 rng(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes)
        c = char(rng() & 0xff);
    return bytes;
}

// Wires a component to a pseudo-terminal and records what it reports. OnComm fills events, and for
// Receive it also takes Input into chunks and received, so tests write on the controlling side,
// wait with the event loop running and then compare.
class PortOnPty : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        comm.setDeviceResolver([this](int) { return pty.devicePath(); });
        QObject::connect(&comm, &MSComm::OnComm, [this] {
            const qint16 code = comm.CommEvent();
            events << code;
            if (code == CommEventCode::Receive) {
                ++receiveEvents;
                // With readInput off the bytes stay in the component's receive buffer while the
                // event is still counted.
                if (readInput) {
                    const QByteArray chunk = comm.Input();
                    chunks << chunk;
                    received += chunk;
                }
            }
        });
    }

    // Settings and handshaking go in while the port is closed, so the open itself has to put them
    // on the device. Tests that need the port to fail or to keep the test's own subordinate handle
    // call setPortOpen directly.
    void open(const QString& settings = QStringLiteral("9600,n,8,1"), qint32 handshaking = 0)
    {
        ASSERT_FALSE(comm.setSettings(settings));
        ASSERT_FALSE(comm.setHandshaking(handshaking));
        const MaybeFailure failure = comm.setPortOpen(true);
        ASSERT_FALSE(failure) << failure->description.toStdString();
        ASSERT_TRUE(comm.PortOpen());
        // Must follow the open: from here on the component's descriptor is what keeps the
        // subordinate side in use, so closing the port or the other end has its real effect.
        pty.closeSlave();
    }

    // On Linux the controlling side reports the terminal settings of the subordinate side, so the
    // device can be looked at without opening it again.
    termios device() const
    {
        termios tio{};
        tcgetattr(pty.masterFd(), &tio);
        return tio;
    }

    // Everything the station sent until `size` bytes came, with the event loop running.
    QByteArray sent(qsizetype size)
    {
        QByteArray out;
        waitUntil([&] {
            out += drainFd(pty.masterFd());
            return out.size() >= size;
        });
        // If the wait runs out this returns what did arrive, and the caller's comparison shows the
        // shortfall.
        return out;
    }

    int count(qint16 code) const { return int(events.count(code)); }

    PtyPair pty;
    MSComm comm;
    QList<qint16> events;
    QList<QByteArray> chunks;
    QByteArray received;
    int receiveEvents = 0;
    bool readInput = true;
};

TEST_F(PortOnPty, allByteValuesArriveUnchanged)
{
    open();
    ASSERT_TRUE(pty.write(allByteValues()));
    ASSERT_TRUE(waitUntil([&] { return received.size() >= 256; }));
    EXPECT_EQ(received.toHex(), allByteValues().toHex());
}

TEST_F(PortOnPty, allByteValuesAreSentUnchanged)
{
    open();
    // Latin-1 maps byte n to the character U+00n, so the 256 bytes survive the trip through
    // QString, the NUL included because the array carries its size.
    ASSERT_FALSE(comm.Output(QString::fromLatin1(allByteValues())));
    EXPECT_EQ(sent(256).toHex(), allByteValues().toHex());
    EXPECT_TRUE(waitUntil([&] { return comm.OutBufferCount() == 0; }));
}

TEST_F(PortOnPty, charactersLatin1CannotHoldAreSentAsQuestionMarks)
{
    open();
    // U+20AC lies beyond Latin-1 and becomes one question mark; U+00E9 fits and goes out as the
    // byte 0xE9. Six characters therefore make six bytes.
    ASSERT_FALSE(comm.Output(QStringLiteral("A\u20acB\u00e9\r\n")));
    EXPECT_EQ(sent(6), QByteArray("A?B\xe9\r\n"));
}

TEST_F(PortOnPty, withParityOnAReceived0xFFIsNotMistakenForAMark)
{
    // A pseudo-terminal keeps PARMRK even though it drops the parity bit, so 0xFF comes doubled.
    open(QStringLiteral("9600,e,8,1"));
    // The length is given because the literal holds a NUL. Under PARMRK a real 0xFF arrives as FF
    // FF and a damaged byte as FF 00 byte. The tail FF FF 00 FF thus comes as FF FF FF FF 00 FF
    // FF, where a decoder that loses step would take the last FF 00 FF for a damaged byte.
    const QByteArray data = allByteValues() + QByteArray("\xff\xff\x00\xff", 4);
    ASSERT_TRUE(pty.write(data));
    // 256 values plus the 4 of the tail.
    ASSERT_TRUE(waitUntil([&] { return received.size() >= 260; }));
    EXPECT_EQ(received.toHex(), data.toHex());
    EXPECT_NE(device().c_iflag & PARMRK, 0u) << "the marking this test is about is off";
}

TEST_F(PortOnPty, severalLinesWrittenAtOnceArriveInOneReceiveEvent)
{
    open();
    const QByteArray lines("T1|a|b|c|d|e|f\rT2|a|b|c|d|e|f\rT3|a|b|c|d|e|f\r");
    ASSERT_TRUE(pty.write(lines));
    ASSERT_TRUE(waitUntil([&] { return received.size() >= lines.size(); }));
    EXPECT_EQ(received, lines);
    ASSERT_FALSE(chunks.isEmpty());
    // Three lines of 15 bytes make 45, well inside the receive buffer, so the first event must
    // already hold them together. Comparing received alone would also pass with one event per
    // line.
    EXPECT_EQ(chunks.first(), lines);
}

TEST_F(PortOnPty, aLargeTransferInRandomChunksArrivesIntactAndInOrder)
{
    open(QStringLiteral("256000,n,8,1"));
    const QByteArray data = randomBytes(300'000, 7);
    std::mt19937 rng(11);
    qsizetype written = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Writing happens inside the wait condition so that the event loop can empty the
            // device between writes; the terminal's buffer is far smaller than 300,000 bytes.
            if (written < data.size()) {
                // Gives 1 to 6000 bytes, capped at what is left.
                const qsizetype want =
                    std::min<qsizetype>(data.size() - written, 1 + qsizetype(rng() % 6000));
                const ssize_t n = ::write(pty.masterFd(), data.constData() + written, size_t(want));
                // A short write moves on by what was taken, and a failed one leaves the position
                // alone so the next pass tries the same bytes again.
                if (n > 0)
                    written += n;
            }
            return received.size() >= data.size();
        },
        8000));
    // A plain truth check keeps a mismatch from printing both arrays.
    EXPECT_TRUE(received == data);
    for (const QByteArray& chunk : chunks)
        EXPECT_LE(chunk.size(), MSComm::kReceiveBufferSize);
}

TEST_F(PortOnPty, aLargeOutputInRandomPiecesIsSentIntactAndInOrder)
{
    open(QStringLiteral("256000,n,8,1"));
    const QByteArray data = randomBytes(300'000, 3);
    std::mt19937 rng(5);
    for (qsizetype at = 0; at < data.size();) {
        const qsizetype piece = std::min<qsizetype>(data.size() - at, 1 + qsizetype(rng() % 7000));
        // Pieces run from 1 to 7000 bytes, often more than the transmit buffer's 512. Output must
        // accept them without a failure and keep their order while earlier ones still wait.
        ASSERT_FALSE(comm.Output(QString::fromLatin1(data.mid(at, piece))));
        at += piece;
    }
    // Nothing has read the controlling side up to here, so the output backs up and the component
    // has to go on sending from the event loop.
    const QByteArray out = sent(data.size());
    EXPECT_TRUE(out == data) << out.size();
    EXPECT_TRUE(waitUntil([&] { return comm.OutBufferCount() == 0; }));
}

TEST_F(PortOnPty, bytesArrivingWhileTheReadRestsComeInOneEvent)
{
    // One byte every couple of milliseconds, the event loop running in between: each read that
    // emptied the driver rests kReadRestMs, so the events are at least that far apart however
    // the machine is loaded, and nothing is lost.
    open(QStringLiteral("256000,n,8,1"));
    QByteArray data;
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < 40; ++i) {
        const char byte = char('a' + i % 26);
        data += byte;
        ASSERT_TRUE(pty.write(QByteArray(1, byte)));
        runEventLoopFor(2);
    }
    ASSERT_TRUE(waitUntil([&] { return received.size() >= data.size(); }));
    const qint64 ms = elapsed.elapsed();
    EXPECT_EQ(received, data);
    // N events at least kReadRestMs apart span N - 1 rests, so N is at most 1 + ms / kReadRestMs;
    // one more is allowed for. If the rest were 10 ms and 80 ms had passed, 40 bytes could come in
    // no more than 2 + 8 = 10 events.
    EXPECT_LE(receiveEvents, 2 + ms / MSComm::kReadRestMs) << ms << " ms";
    for (const QByteArray& chunk : chunks)
        EXPECT_FALSE(chunk.isEmpty());
}

TEST_F(PortOnPty, theReceiveBufferHolds1024BytesAndRefillsAsInputEmptiesIt)
{
    open();
    // The handler now leaves the bytes alone, so the component fills its buffer and has to stop
    // there.
    readInput = false;
    const QByteArray data = randomBytes(3000, 1);
    ASSERT_TRUE(pty.write(data));
    ASSERT_TRUE(waitUntil([&] { return comm.InBufferCount() == MSComm::kReceiveBufferSize; }));
    // Gives the component time to overfill the buffer, which it must not do while 1976 bytes still
    // wait in the kernel.
    runEventLoopFor(50);
    EXPECT_EQ(comm.InBufferCount(), MSComm::kReceiveBufferSize);
    QByteArray all = comm.Input();
    EXPECT_EQ(all.size(), MSComm::kReceiveBufferSize);
    // Switched on before the event loop runs again, so the handler collects the remaining 3000 -
    // 1024 = 1976 bytes. They follow the first block, which is why received is appended to all.
    readInput = true;
    ASSERT_TRUE(waitUntil([&] { return all.size() + received.size() >= data.size(); }));
    all += received;
    EXPECT_TRUE(all == data);
}

TEST_F(PortOnPty, everyOfferedSpeedReachesTheDevice)
{
    // Opened once: the speeds below are changed on the running port, so setSettings itself must
    // reach the device.
    open();
    QList<int> speeds = DialogSpeeds();
    speeds << 230400 << 921600;
    for (int speed : speeds) {
        const MaybeFailure failure = comm.setSettings(QStringLiteral("%1,n,8,1").arg(speed));
        ASSERT_FALSE(failure) << speed << " " << failure->description.toStdString();
        EXPECT_EQ(heldSpeed(pty.masterFd()), speed);
        // These speeds have no Bxxx constant on Linux and have to be held as BOTHER with the
        // number. The others must use their constant, which is why the flag is compared both ways.
        const bool custom = speed == 14400 || speed == 28800 || speed == 56000 || speed == 128000 ||
                            speed == 256000;
        EXPECT_EQ(heldSpeedIsCustom(pty.masterFd()), custom) << speed;
        EXPECT_EQ(comm.Settings(), QStringLiteral("%1,n,8,1").arg(speed));
    }
}

TEST_F(PortOnPty, aPortOpenedAt256000RunsAt256000InRawMode)
{
    open(QStringLiteral("256000,n,8,1"));
    EXPECT_EQ(heldSpeed(pty.masterFd()), 256000);
    const termios tio = device();
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // With VMIN 1 and VTIME 0 a read is satisfied by a single byte and no timer is involved.
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
}

TEST_F(PortOnPty, handshakingCodesSetTheFlowControlFlagsOnTheDevice)
{
    struct Case
    {
        qint32 code;
        bool rtsCts;
        bool xonXoff;
    };
    open();
    // Code 0 comes last, right after 3 has set all the flags, so it proves that they are cleared
    // again and not merely left unset.
    for (const Case& c :
         {Case{1, false, true}, Case{2, true, false}, Case{3, true, true}, Case{0, false, false}}) {
        ASSERT_FALSE(comm.setHandshaking(c.code));
        const termios tio = device();
        EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.rtsCts) << c.code;
        EXPECT_EQ((tio.c_iflag & IXON) != 0, c.xonXoff) << c.code;
        EXPECT_EQ((tio.c_iflag & IXOFF) != 0, c.xonXoff) << c.code;
        EXPECT_EQ(comm.Handshaking(), c.code);
    }
}

TEST_F(PortOnPty, handshakingGivenBeforeOpeningIsOnTheDeviceOnceOpen)
{
    open(QStringLiteral("19200,n,8,1"), 3);
    const termios tio = device();
    EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
    // Compares with both bits, since a test for non-zero would pass with one of them missing.
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
}

// A port with XON/XOFF handshaking whose output the other end has stopped. Tests start with the
// line stalled and release it by writing XON, 0x11.
class StalledByXoff : public PortOnPty
{
protected:
    void SetUp() override
    {
        PortOnPty::SetUp();
        open(QStringLiteral("9600,n,8,1"), 1);
        // The marker comes after the XOFF, so once it is here the XOFF has taken effect.
        ASSERT_TRUE(pty.write("\x13M"));
        // The terminal consumes the XOFF itself, so just the M is received.
        ASSERT_TRUE(waitUntil([&] { return received == "M"; }));
    }
};

TEST_F(StalledByXoff, outputWaitsAndIsCountedUntilXon)
{
    ASSERT_FALSE(comm.Output(QStringLiteral("hello")));
    // The stopped terminal takes nothing, so the five bytes stay in the component's own count.
    EXPECT_EQ(comm.OutBufferCount(), 5);
    // A stopped terminal can still look writable, and a notifier left on would then fire without
    // pause. Processor time shows that where the event list would not.
    const double before = processCpuMs();
    runEventLoopFor(200);
    EXPECT_LT(processCpuMs() - before, 50.0) << "a stalled line must not spin the write notifier";
    EXPECT_EQ(drainFd(pty.masterFd()), QByteArray());
    EXPECT_EQ(comm.OutBufferCount(), 5);

    // XON lets the line run; the component has to notice this by itself, as no further Output call
    // prompts it.
    ASSERT_TRUE(pty.write("\x11"));
    EXPECT_EQ(sent(5), QByteArray("hello"));
    EXPECT_TRUE(waitUntil([&] { return comm.OutBufferCount() == 0; }));
    EXPECT_EQ(count(CommEventCode::TxFull), 0);
}

// The event belongs to the write that goes over the limit and not to the buffer being over it, so
// a second write on top of a full buffer raises it again.
TEST_F(StalledByXoff, eachWriteThatOverfillsTheTransmitBufferRaisesTransmitBufferFullOnce)
{
    // Exactly full is still no event, so the limit is tested from both sides: 512 bytes here, 513
    // after the next write.
    const QByteArray first(MSComm::kTransmitBufferSize, 'a');
    ASSERT_FALSE(comm.Output(QString::fromLatin1(first)));
    runEventLoopFor(30);
    EXPECT_EQ(count(CommEventCode::TxFull), 0) << "512 bytes still fit";

    ASSERT_FALSE(comm.Output(QStringLiteral("b")));
    runEventLoopFor(30);
    EXPECT_EQ(count(CommEventCode::TxFull), 1);
    ASSERT_FALSE(comm.Output(QStringLiteral("cd")));
    runEventLoopFor(30);
    EXPECT_EQ(count(CommEventCode::TxFull), 2);
    // 512 + 1 + 2 = 515: the limit is a threshold for the event and not a cap on what is kept.
    EXPECT_EQ(comm.OutBufferCount(), MSComm::kTransmitBufferSize + 3);

    // Nothing was dropped: it all goes out once the line runs again.
    ASSERT_TRUE(pty.write("\x11"));
    EXPECT_EQ(sent(first.size() + 3), first + "bcd");
    EXPECT_EQ(count(CommEventCode::TxFull), 2);
}

// No XON comes in this test, so a close that waited for the output to drain would have nothing to
// end it.
TEST_F(StalledByXoff, closingDiscardsUnsentOutputWithoutWaiting)
{
    ASSERT_FALSE(comm.Output(QString(2000, QLatin1Char('x'))));
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(comm.setPortOpen(false));
    EXPECT_LT(elapsed.elapsed(), 1000);
    EXPECT_FALSE(comm.PortOpen());
    EXPECT_EQ(comm.OutBufferCount(), 0);
}

TEST_F(PortOnPty, bytesHandedOverBeforeTheCloseStillReachTheOtherEnd)
{
    // The kernel passes a pseudo-terminal's bytes to the other side a moment after the write;
    // closing at once must not throw them away (a flush there lost about a third of them).
    for (int round = 0; round < 40; ++round) {
        open();
        ASSERT_FALSE(comm.Output(QStringLiteral("12W\r\n")));
        // Proves that the bytes have left the component, so the close has nothing of its own to
        // discard. That sets this apart from the stalled case, where unsent output is dropped.
        ASSERT_EQ(comm.OutBufferCount(), 0);
        ASSERT_FALSE(comm.setPortOpen(false));
        // Read after the close, when the bytes exist nowhere but in the kernel.
        ASSERT_EQ(sent(5), QByteArray("12W\r\n")) << "round " << round;
    }
}

// A hung-up descriptor stays readable for good, so a read notifier left on would fire endlessly.
// The port must close itself, and the processor time and the single event show that it did.
TEST_F(PortOnPty, theOtherEndHangingUpClosesThePortAndTellsOnceWithoutSpinning)
{
    open();
    ASSERT_TRUE(pty.write("last\r"));
    // The data is taken first, so the hang-up is the next thing the component sees.
    ASSERT_TRUE(waitUntil([&] { return received == "last\r"; }));
    pty.closeMaster();
    ASSERT_TRUE(waitUntil([&] { return count(CommEventCode::Disconnected) > 0; }));
    EXPECT_FALSE(comm.PortOpen());

    const double before = processCpuMs();
    runEventLoopFor(1000);
    const double cpuMs = processCpuMs() - before;
    std::cout << "CPU time over 1 s of the event loop after the hang-up: " << cpuMs << " ms\n";
    RecordProperty("cpuMsPerSecondAfterHangUp", std::to_string(cpuMs));
    // At most a tenth of one processor over the second.
    EXPECT_LT(cpuMs, 100.0);
    EXPECT_EQ(count(CommEventCode::Disconnected), 1);
    EXPECT_EQ(events.last(), CommEventCode::Disconnected);
    EXPECT_EQ(comm.Output(QStringLiteral("x"))->code, ErrorCode::PortNotOpen);
}

TEST_F(PortOnPty, aCustomSpeedTheDeviceHadComesBackWhenThePortCloses)
{
    // Set before the open, because that is when the component has to remember what the device
    // held. 128000 has no Bxxx constant, so the number and its BOTHER flag must both be brought
    // back.
    ASSERT_TRUE(setHeldCustomSpeed(pty.masterFd(), 128000));
    ASSERT_FALSE(comm.setSettings(QStringLiteral("9600,n,8,1")));
    ASSERT_FALSE(comm.setPortOpen(true));
    // Shows that the port did change the speed; without this the check after the close would pass
    // even if nothing had been touched.
    ASSERT_EQ(heldSpeed(pty.masterFd()), 9600);
    ASSERT_FALSE(comm.setPortOpen(false));
    EXPECT_EQ(heldSpeed(pty.masterFd()), 128000);
    EXPECT_TRUE(heldSpeedIsCustom(pty.masterFd()));
}

TEST_F(PortOnPty, theDevicesOwnSettingsComeBackWhenThePortCloses)
{
    termios before{};
    ASSERT_EQ(tcgetattr(pty.masterFd(), &before), 0);
    // Turns on flags that raw mode clears, so a missing restore cannot go unnoticed.
    before.c_lflag |= ICANON | ECHO;
    before.c_iflag |= ICRNL;
    cfsetspeed(&before, B4800);
    ASSERT_EQ(tcsetattr(pty.masterFd(), TCSANOW, &before), 0);
    // Read back because the kernel may adjust what it is given; the comparison is with what the
    // device really held.
    ASSERT_EQ(tcgetattr(pty.masterFd(), &before), 0);
    // Speed and handshaking both differ from the prepared state, so c_cflag and c_iflag each have
    // something to restore.
    ASSERT_FALSE(comm.setSettings(QStringLiteral("256000,n,8,1")));
    ASSERT_FALSE(comm.setHandshaking(1));
    ASSERT_FALSE(comm.setPortOpen(true));
    ASSERT_FALSE(comm.setPortOpen(false));
    termios after{};
    ASSERT_EQ(tcgetattr(pty.masterFd(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(heldSpeed(pty.masterFd()), 4800);
}

TEST_F(PortOnPty, aPortCanOpenAgainAfterItWasClosed)
{
    open();
    ASSERT_FALSE(comm.setPortOpen(false));
    // Opens with the settings still held from before, and the received bytes show that its
    // notifiers work again.
    ASSERT_FALSE(comm.setPortOpen(true));
    ASSERT_TRUE(pty.write("again"));
    ASSERT_TRUE(waitUntil([&] { return received == "again"; }));
}

// Whoever waits for the port to close (the receive path's held line) hears of every close once:
// the toggle's, a hang-up's (before its event), and none for a port already closed.
TEST_F(PortOnPty, everyCloseOfAnOpenPortIsAnnouncedOnce)
{
    QList<QString> heard;
    QObject::connect(&comm, &MSComm::portClosed, [&] {
        // Notes the state seen inside the signal: a listener must already find the port closed.
        heard << (comm.PortOpen() ? QStringLiteral("open") : QStringLiteral("closed"));
    });
    QObject::connect(&comm, &MSComm::OnComm, [&] {
        if (comm.CommEvent() == CommEventCode::Disconnected)
            heard << QStringLiteral("event");
    });
    // The port has not been opened yet, so this close must stay silent.
    ASSERT_FALSE(comm.setPortOpen(false));
    EXPECT_TRUE(heard.isEmpty());
    open();
    ASSERT_FALSE(comm.setPortOpen(false));
    EXPECT_EQ(heard, QList<QString>{QStringLiteral("closed")});
    ASSERT_FALSE(comm.setPortOpen(false));
    EXPECT_EQ(heard.size(), 1);

    ASSERT_FALSE(comm.setPortOpen(true));
    pty.closeMaster();
    // Three entries: the close by hand, the close by the hang-up and then its event. Waiting for
    // the event matters because it comes after portClosed.
    ASSERT_TRUE(waitUntil([&] { return heard.size() == 3; }));
    EXPECT_EQ(heard, (QList<QString>{QStringLiteral("closed"), QStringLiteral("closed"),
                                     QStringLiteral("event")}));
}

// The refused second open must not disturb the first, for example by closing its descriptor on the
// way out.
TEST_F(PortOnPty, openingAnOpenPortFailsAndKeepsItOpen)
{
    open();
    const MaybeFailure failure = comm.setPortOpen(true);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ErrorCode::PortAlreadyOpen);
    EXPECT_TRUE(comm.PortOpen());
}

TEST_F(PortOnPty, thePortNumberCannotChangeWhileOpen)
{
    open();
    const MaybeFailure failure = comm.setCommPort(2);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ErrorCode::PortOperationWhileOpen);
    EXPECT_EQ(comm.CommPort(), 1);
}

// While closed just the form of the text is checked; what Linux can do is asked at the open, where
// the failure has to carry the reason.
TEST_F(PortOnPty, settingsLinuxCannotDoAreHeldWhileClosedButRefusedAtOpen)
{
    ASSERT_FALSE(comm.setSettings(QStringLiteral("19200,e,7,1.5")));
    EXPECT_EQ(comm.Settings(), QStringLiteral("19200,e,7,1.5"));
    const MaybeFailure failure = comm.setPortOpen(true);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ErrorCode::InvalidPropertyValue);
    EXPECT_TRUE(
        failure->description.contains(QStringLiteral("1.5 stop bits only with 5 data bits")))
        << failure->description.toStdString();
    EXPECT_FALSE(comm.PortOpen());
}

TEST_F(PortOnPty, settingsRefusedOnAnOpenPortLeaveTheOldOnesOnTheDevice)
{
    open(QStringLiteral("57600,n,8,1"));
    // The first two are well formed but beyond Linux, the third lacks a field. The middle one also
    // asks for 9600, so a speed applied before the refusal would show on the device.
    for (const char* refused : {"57600,n,4,1", "9600,n,8,1.5", "9600,n,8"}) {
        const MaybeFailure failure = comm.setSettings(QString::fromLatin1(refused));
        ASSERT_TRUE(failure) << refused;
        EXPECT_EQ(failure->code, ErrorCode::InvalidPropertyValue);
        EXPECT_EQ(comm.Settings(), QStringLiteral("57600,n,8,1"));
        EXPECT_EQ(heldSpeed(pty.masterFd()), 57600);
    }
    ASSERT_TRUE(comm.setHandshaking(7));
    EXPECT_EQ(comm.Handshaking(), 0);
}

struct OpenFailureCase
{
    const char* path;
    int code;
    // A part of the description that tells this failure from the others.
    const char* cause;
};

class OpenFailure : public ::testing::TestWithParam<OpenFailureCase>
{
};

TEST_P(OpenFailure, leavesThePortClosedAndNamesTheDeviceAndTheCause)
{
    const OpenFailureCase& c = GetParam();
    MSComm comm;
    comm.setDeviceResolver([&](int) { return QString::fromLatin1(c.path); });
    // Not the initial port 1, so the number in the description must come from the property.
    ASSERT_FALSE(comm.setCommPort(3));
    const MaybeFailure failure = comm.setPortOpen(true);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, c.code);
    EXPECT_TRUE(failure->description.contains(QString::fromLatin1(c.path)));
    EXPECT_TRUE(failure->description.contains(QStringLiteral("port 3")));
    EXPECT_TRUE(failure->description.contains(QString::fromLatin1(c.cause)))
        << failure->description.toStdString();
    EXPECT_FALSE(comm.PortOpen());
}

// The first path does not exist, so the open itself fails. /dev/null opens without trouble but is
// no terminal, which gives a different code.
INSTANTIATE_TEST_SUITE_P(Devices, OpenFailure,
                         ::testing::Values(OpenFailureCase{"/dev/ttyUSB-not-plugged-in",
                                                           ErrorCode::DeviceNotAvailable,
                                                           "no such device"},
                                           OpenFailureCase{"/dev/null", ErrorCode::PortOpenFailed,
                                                           "is not a serial port"}));

TEST_F(PortOnPty, aDeviceWithoutPermissionNamesTheDialoutGroupAndTheNewLogin)
{
    const QByteArray path = pty.devicePath().toLocal8Bit();
    // Root passes over the permission bits, so the attempt is made in a child without privileges.
    ASSERT_EQ(chmod(path.constData(), 0), 0);
    const std::optional<QString> description = inUnprivilegedChild([&] {
        MSComm other;
        other.setDeviceResolver([&](int) { return pty.devicePath(); });
        const MaybeFailure failure = other.setPortOpen(true);
        // Just text comes back from the child, so the code is put in front of the description and
        // checked with startsWith.
        return failure ? QString::number(failure->code) + QLatin1Char(' ') + failure->description
                       : QStringLiteral("opened");
    });
    if (!description)
        GTEST_SKIP() << "cannot run a child process without privileges here";
    EXPECT_TRUE(description->startsWith(QString::number(ErrorCode::DeviceNotAvailable)));
    for (const QString& part : {pty.devicePath(), QStringLiteral("permission denied"),
                                QStringLiteral("dialout"), QStringLiteral("log in again")})
        EXPECT_TRUE(description->contains(part)) << description->toStdString();
}

TEST_F(PortOnPty, aPortInUseByAnotherProgramIsRefusedWithThatCause)
{
    const QByteArray path = pty.devicePath().toLocal8Bit();
    // Opens the device to everybody, so that a refusal cannot come from the permission bits and
    // must come from the port being in use.
    ASSERT_EQ(chmod(path.constData(), 0666), 0);
    open();
    // Root may open an exclusive terminal anyway, so the other program runs without privileges.
    const std::optional<QString> description = inUnprivilegedChild([&] {
        // A component of the child's own, resolved to the same device that comm holds open in the
        // parent.
        MSComm other;
        other.setDeviceResolver([&](int) { return pty.devicePath(); });
        const MaybeFailure failure = other.setPortOpen(true);
        return failure ? QString::number(failure->code) + QLatin1Char(' ') + failure->description
                       : QStringLiteral("opened");
    });
    if (!description)
        GTEST_SKIP() << "cannot run a child process without privileges here";
    EXPECT_TRUE(description->startsWith(QString::number(ErrorCode::DeviceNotAvailable)))
        << description->toStdString();
    EXPECT_TRUE(description->contains(pty.devicePath()));
    EXPECT_TRUE(description->contains(QStringLiteral("in use by another program")))
        << description->toStdString();
    // Our own port is unharmed.
    ASSERT_TRUE(pty.write("still here"));
    EXPECT_TRUE(waitUntil([&] { return received == "still here"; }));
}

} // namespace
