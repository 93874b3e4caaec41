/*
 * Checks how a settings string such as "9600,e,7,1" and a handshaking code become the termios of a
 * serial port, and how the parity marks in a port's input are decoded. Each table row is parsed,
 * translated on top of a terminal set up largely the opposite way and compared flag by flag, so a
 * bit the translation leaves alone shows up. The decoder rows compare the joined output of all
 * their reads.
 */
#include "serial/TermiosConfig.h"

#include <gtest/gtest.h>

namespace {

// A terminal as a login shell leaves it: cooked, echoing, translating, with flow control.
termios cookedTerminal()
{
    termios tio{};
    tio.c_iflag = ICRNL | IXON | IXANY | IMAXBEL | BRKINT | ISTRIP | IGNPAR;
    tio.c_oflag = OPOST | ONLCR;
    // PARENB, CSTOPB and CRTSCTS are on here, so a plain "9600,n,8,1" passes only if the
    // translation clears them.
    tio.c_cflag = CS7 | CREAD | HUPCL | PARENB | CRTSCTS | CSTOPB;
    tio.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 5;
    // No row asks for 1200 baud, so a speed left over from this base fails the comparison.
    cfsetispeed(&tio, B1200);
    cfsetospeed(&tio, B1200);
    return tio;
}

struct Case
{
    const char* settings;
    qint32 handshaking;
    tcflag_t parityBits; // of PARENB | PARODD | CMSPAR
    tcflag_t size;       // CS5 .. CS8
    bool twoStop;
    bool rtsCts;
    bool xonXoff;
    speed_t speed; // the constant, B38400 as placeholder for custom speeds
    bool custom;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.settings << " handshaking " << c.handshaking;
}

class Translation : public ::testing::TestWithParam<Case>
{
};

TEST_P(Translation, setsTheLineBitsAndLeavesARawPort)
{
    const Case& c = GetParam();
    const Result<LineSettings> line = ParseLineSettings(QString::fromLatin1(c.settings));
    ASSERT_TRUE(line.ok());
    const Result<TermiosPlan> plan = TermiosFor(line.value(), c.handshaking, cookedTerminal());
    ASSERT_TRUE(plan.ok()) << plan.failure().description.toStdString();
    const termios& tio = plan.value().tio;

    // CMSPAR turns odd parity into mark and even into space, so "m" needs all three bits and "s"
    // all but PARODD.
    EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR), c.parityBits);
    EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStop);
    EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.rtsCts);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), c.xonXoff ? tcflag_t(IXON | IXOFF) : 0u);
    // Errors are marked for "?" exactly when there is a parity bit to check.
    const bool parity = c.parityBits != 0;
    // IGNPAR has to be off too, since it drops the bad bytes that PARMRK is there to mark.
    EXPECT_EQ(tio.c_iflag & (INPCK | PARMRK | IGNPAR), parity ? tcflag_t(INPCK | PARMRK) : 0u);
    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    EXPECT_EQ(cfgetispeed(&tio), c.speed);
    EXPECT_EQ(plan.value().customSpeed, c.custom);
    // The plan keeps the requested speed, say 14400, because termios then holds only the B38400
    // placeholder.
    EXPECT_EQ(plan.value().speed, line.value().speed);

    // Raw whatever the line: every byte passes unchanged, one read per arrival.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHOE | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXANY | BRKINT | IGNBRK), 0u);
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
    // The base's 0 and 5 would let a read return empty after half a second; 1 and 0 make it wait
    // for a byte.
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_EQ(tio.c_cc[VSTART], 0x11);
    EXPECT_EQ(tio.c_cc[VSTOP], 0x13);
}

// Handshaking 1 gives XON/XOFF, 2 RTS/CTS and 3 both. With five data bits, 1.5 stop bits set
// CSTOPB just as 2 do. Speeds without a B constant, such as 14400, expect the placeholder and the
// custom flag.
INSTANTIATE_TEST_SUITE_P(
    Table, Translation,
    ::testing::Values(
        Case{"9600,n,8,1", 0, 0, CS8, false, false, false, B9600, false},
        Case{"9600,e,7,1", 0, PARENB, CS7, false, false, false, B9600, false},
        Case{"9600,o,7,2", 0, PARENB | PARODD, CS7, true, false, false, B9600, false},
        Case{"9600,m,8,1", 0, PARENB | PARODD | CMSPAR, CS8, false, false, false, B9600, false},
        Case{"9600,s,8,1", 0, PARENB | CMSPAR, CS8, false, false, false, B9600, false},
        Case{"300,n,5,1.5", 0, 0, CS5, true, false, false, B300, false},
        Case{"300,n,5,2", 0, 0, CS5, true, false, false, B300, false},
        Case{"110,e,6,1", 1, PARENB, CS6, false, false, true, B110, false},
        Case{"115200,n,8,1", 2, 0, CS8, false, true, false, B115200, false},
        Case{"57600,n,8,1", 3, 0, CS8, false, true, true, B57600, false},
        Case{"14400,n,8,1", 0, 0, CS8, false, false, false, B38400, true},
        Case{"28800,n,8,1", 0, 0, CS8, false, false, false, B38400, true},
        Case{"56000,n,8,1", 0, 0, CS8, false, false, false, B38400, true},
        Case{"128000,n,8,1", 0, 0, CS8, false, false, false, B38400, true},
        Case{"256000,o,8,2", 3, PARENB | PARODD, CS8, true, true, true, B38400, true},
        Case{"230400,n,8,1", 0, 0, CS8, false, false, false, B230400, false}));

TEST(Translation, refusesWhatLinuxCannotDoAndUnknownHandshaking)
{
    const termios base = cookedTerminal();
    EXPECT_FALSE(TermiosFor({9600, 'n', 4, StopBits::One}, 0, base).ok());
    EXPECT_FALSE(TermiosFor({9600, 'n', 8, StopBits::OneAndHalf}, 0, base).ok());
    // The table's codes run from 0 to 3, so -1 and 4 lie just outside.
    for (qint32 code : {-1, 4, 100}) {
        const Result<TermiosPlan> plan = TermiosFor({9600, 'n', 8, StopBits::One}, code, base);
        ASSERT_FALSE(plan.ok()) << code;
        EXPECT_EQ(plan.failure().code, ErrorCode::InvalidPropertyValue);
    }
}

struct MarkCase
{
    QList<QByteArray> reads;
    QByteArray expected;
};

void PrintTo(const MarkCase& c, std::ostream* os)
{
    for (const QByteArray& read : c.reads)
        *os << "[" << read.toHex(' ').constData() << "] ";
}

class ParityMarks : public ::testing::TestWithParam<MarkCase>
{
};

TEST_P(ParityMarks, becomeQuestionMarksAndDoubled0xFFBecomesOne)
{
    // One decoder serves all the reads of a row, as a mark cut off by the end of one read is
    // finished by the next.
    ParityMarkDecoder decoder;
    QByteArray out;
    for (const QByteArray& read : GetParam().reads)
        decoder.decode(read.constData(), read.size(), out);
    EXPECT_EQ(out.toHex(' '), GetParam().expected.toHex(' '));
}

using namespace Qt::StringLiterals;
// 0xFF 0x00 x stands for a byte x that arrived damaged and gives one "?", even when x is itself
// 0x00 or 0xFF. A NUL without 0xFF before it is plain data. The _ba literals keep their embedded
// NULs.
INSTANTIATE_TEST_SUITE_P(
    Streams, ParityMarks,
    ::testing::Values(MarkCase{{"plain\r"_ba}, "plain\r"_ba}, MarkCase{{"\xff\xff"_ba}, "\xff"_ba},
                      MarkCase{{"a\xff\x00xb"_ba}, "a?b"_ba}, MarkCase{{"\xff\x00\x00"_ba}, "?"_ba},
                      MarkCase{{"\xff\x00\xff"_ba}, "?"_ba},
                      MarkCase{{"\x00\x01"_ba}, "\x00\x01"_ba},
                      // Marks split between reads.
                      MarkCase{{"a\xff"_ba, "\x00"_ba, "zb"_ba}, "a?b"_ba},
                      MarkCase{{"\xff"_ba, "\xff\xff"_ba, "\xff"_ba}, "\xff\xff"_ba}));

} // namespace
