// What the component accepts of a device's read-back: a table of devices that keep or drop parts
// of the settings (a fake only in that no serial port is at hand here), and every parity and
// data-bits value on a real pseudo-terminal, which clears the parity and forces 8 data bits.
#include "serial/SettingsReadBack.h"

#include "serial/LineSettings.h"
#include "serial/MSComm.h"
#include "tests/serial/PortTestSupport.h"
#include "tests/support/PtyPair.h"
#include "serial/TermiosConfig.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

const QString kPath = QStringLiteral("/dev/ttyUSB0");

// Starts from zeroed flags, so a case depends on its settings alone and not on the state of some
// terminal.
termios rawStart()
{
    termios tio{};
    cfmakeraw(&tio);
    return tio;
}

// What the device does to the termios it is given.
enum class Device {
    HoldsAll,
    ClearsParityForcesCs8, // as a pseudo-terminal does
    DropsRtsCts,
    DropsXonXoff,
    RunsAt9600,
    RoundsSpeedSlightly,
    ChangesVmin,
};

struct ReadBackCase
{
    // Also becomes the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    const char* settings;
    qint32 handshaking;
    DeviceKind kind;
    Device device;
    int setError;     // what tcsetattr reported
    bool readable;    // whether the read-back worked
    const char* says; // part of the refusal, or nullptr when accepted
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const ReadBackCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReadBack : public ::testing::TestWithParam<ReadBackCase>
{
};

// Plans the termios for the settings, alters a copy as the device would, and hands both to
// CheckHeldSettings. No descriptor is involved, so failures such as EIO can be played through at
// will.
TEST_P(ReadBack, refusesOnlyWhatTheDeviceKindCouldHaveHeld)
{
    const ReadBackCase& c = GetParam();
    const Result<LineSettings> line = ParseLineSettings(QString::fromLatin1(c.settings));
    ASSERT_TRUE(line.ok());
    const Result<TermiosPlan> plan = TermiosFor(line.value(), c.handshaking, rawStart());
    ASSERT_TRUE(plan.ok());

    // Starts equal to the plan, so a case differs from it only in what its device changes.
    termios held = plan.value().tio;
    int speed = line.value().speed;
    switch (c.device) {
    case Device::HoldsAll:
        break;
    case Device::ClearsParityForcesCs8:
        // CSIZE is a field of several bits and is cleared as a whole before CS8 is set. For
        // 9600,m,5,1.5 this turns CS5 into CS8 and switches the parity off, while a PARODD in the
        // plan stays.
        held.c_cflag &= ~tcflag_t(PARENB | CSIZE);
        held.c_cflag |= CS8;
        break;
    case Device::DropsRtsCts:
        held.c_cflag &= ~tcflag_t(CRTSCTS);
        break;
    case Device::DropsXonXoff:
        held.c_iflag &= ~tcflag_t(IXON | IXOFF);
        break;
    case Device::RunsAt9600:
        speed = 9600;
        break;
    case Device::RoundsSpeedSlightly:
        // Adds 2 percent in whole numbers: 256000 / 50 is 5120, which gives 261120.
        speed = speed + speed / 50;
        break;
    case Device::ChangesVmin:
        // Stands for a change outside parity and data bits, which a pseudo-terminal is not excused
        // for.
        held.c_cc[VMIN] = 0;
        break;
    }
    HeldSettings readBack;
    readBack.setError = c.setError;
    // Without a read-back held stays unset, and the check has only the reported error to go by.
    if (c.readable)
        readBack.held = held;
    readBack.speed = speed;

    const MaybeFailure failure =
        CheckHeldSettings(kPath, line.value(), c.handshaking, plan.value(), c.kind, readBack);
    // An accepted case ends here; the checks below need a failure to look into.
    if (!c.says) {
        EXPECT_FALSE(failure) << failure->description.toStdString();
        return;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ErrorCode::InvalidPropertyValue);
    // The refusal has to name the device as well as the reason.
    EXPECT_TRUE(failure->description.contains(kPath));
    EXPECT_TRUE(failure->description.contains(QString::fromLatin1(c.says)))
        << failure->description.toStdString();
}

constexpr DeviceKind Pty = DeviceKind::PseudoTerminal;
constexpr DeviceKind Port = DeviceKind::SerialPort;

// The same effect is judged by device kind: 19200,e,8,1 with the parity cleared and EINVAL
// reported is accepted on a pseudo-terminal and refused on a serial port. The excuse is narrow. A
// missing read-back, another changed field, another error such as EIO or a lost speed is refused
// on a pseudo-terminal too. Speeds have some tolerance: 261120 passes for 256000, but 9600 does
// not for 115200. Lost handshaking is refused even when tcsetattr reported success.
INSTANTIATE_TEST_SUITE_P(
    Devices, ReadBack,
    ::testing::Values(
        ReadBackCase{"portHoldingAll", "19200,e,7,2", 3, Port, Device::HoldsAll, 0, true, nullptr},
        ReadBackCase{"ptyClearingParityReportedAsEinval", "19200,e,8,1", 0, Pty,
                     Device::ClearsParityForcesCs8, EINVAL, true, nullptr},
        ReadBackCase{"ptyForcingCs8ReportedAsEinval", "19200,n,7,1", 2, Pty,
                     Device::ClearsParityForcesCs8, EINVAL, true, nullptr},
        ReadBackCase{"ptyClearingMarkParityWithSuccess", "9600,m,5,1.5", 1, Pty,
                     Device::ClearsParityForcesCs8, 0, true, nullptr},
        ReadBackCase{"portClearingParity", "19200,e,8,1", 0, Port, Device::ClearsParityForcesCs8,
                     EINVAL, true, "refused the settings 19200,e,8,1: Invalid argument"},
        ReadBackCase{"ptyWithoutReadBack", "19200,o,8,1", 0, Pty, Device::ClearsParityForcesCs8,
                     EINVAL, false, "refused the settings 19200,o,8,1"},
        ReadBackCase{"ptyChangingMoreThanParity", "19200,e,8,1", 0, Pty, Device::ChangesVmin,
                     EINVAL, true, "refused the settings"},
        ReadBackCase{"ptyFailingOtherwise", "9600,n,8,1", 0, Pty, Device::HoldsAll, EIO, true,
                     "refused the settings 9600,n,8,1: Input/output error"},
        ReadBackCase{"portDroppingTheSpeed", "115200,n,8,1", 0, Port, Device::RunsAt9600, 0, true,
                     "cannot run at 115200 bits per second (its driver set 9600)"},
        ReadBackCase{"ptyDroppingTheSpeed", "57600,e,7,1", 0, Pty, Device::RunsAt9600, EINVAL, true,
                     "cannot run at 57600 bits per second"},
        ReadBackCase{"portRoundingTheSpeedBy2Percent", "256000,n,8,1", 0, Port,
                     Device::RoundsSpeedSlightly, 0, true, nullptr},
        ReadBackCase{"portDroppingRtsCts", "9600,n,8,1", 2, Port, Device::DropsRtsCts, 0, true,
                     "does not support handshaking 2"},
        ReadBackCase{"portDroppingXonXoffOfBoth", "9600,e,7,1", 3, Port, Device::DropsXonXoff, 0,
                     true, "does not support handshaking 3"}),
    [](const ::testing::TestParamInfo<ReadBackCase>& info) { return info.param.name; });

TEST(DeviceKind, aPseudoTerminalIsToldFromOtherDevices)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // O_NOCTTY keeps the slave from becoming the controlling terminal of the test process.
    const int slave = ::open(pty.devicePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    EXPECT_EQ(DeviceKindOf(slave), DeviceKind::PseudoTerminal);
    ::close(slave);
    // Not a terminal at all, yet it counts as SerialPort: that kind covers devices not recognised
    // as pseudo-terminals.
    const int null = ::open("/dev/null", O_RDWR);
    ASSERT_GE(null, 0);
    EXPECT_EQ(DeviceKindOf(null), DeviceKind::SerialPort);
    ::close(null);
}

// Every parity and data-bits value on a real pseudo-terminal.
struct Framing
{
    char parity;
    int dataBits;
};

void PrintTo(const Framing& f, std::ostream* os)
{
    *os << f.parity << ',' << f.dataBits;
}

// Connects a real MSComm to a pseudo-terminal and collects what it receives, once for each framing
// in the list at the end.
class FramingOnPty : public ::testing::TestWithParam<Framing>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        comm.setDeviceResolver([this](int) { return pty.devicePath(); });
        QObject::connect(&comm, &MSComm::OnComm, [this] {
            if (comm.CommEvent() == CommEventCode::Receive)
                received += comm.Input();
        });
    }

    // For parity e, 7 data bits and speed 19200 this gives "19200,e,7,1". The stop bits stay at 1
    // for every framing.
    QString settings(int speed) const
    {
        return QStringLiteral("%1,%2,%3,1")
            .arg(speed)
            .arg(QLatin1Char(GetParam().parity))
            .arg(GetParam().dataBits);
    }

    // The line runs at the speed with RTS/CTS, and every byte value passes unchanged.
    void expectWorkingLine(int speed)
    {
        termios tio{};
        // On Linux the master reports the line settings of its slave, so the component's work can
        // be checked without opening the device a second time. A failed ASSERT leaves only this
        // helper, and the calling test goes on.
        ASSERT_EQ(tcgetattr(pty.masterFd(), &tio), 0);
        EXPECT_EQ(heldSpeed(pty.masterFd()), speed);
        EXPECT_TRUE(tio.c_cflag & CRTSCTS);
        // The 256 values include 0x11 and 0x13, which XON/XOFF would swallow, and 0x0D, which
        // input translation could change. They pass even with 5 data bits asked for, because the
        // pseudo-terminal runs at 8.
        QByteArray all;
        for (int i = 0; i < 256; ++i)
            all.append(char(i));
        // A test calls this several times; bytes left from the previous call would end the wait
        // early and spoil the comparison.
        received.clear();
        ASSERT_TRUE(pty.write(all));
        EXPECT_TRUE(waitUntil([&] { return received.size() >= all.size(); }));
        EXPECT_EQ(received, all);
    }

    PtyPair pty;
    MSComm comm;
    QByteArray received;
};

TEST_P(FramingOnPty, isAcceptedOnAnOpenPortAndWhenTheSameSettingsAreWrittenAgain)
{
    // Set while the port is closed, so the open itself has to apply it.
    ASSERT_FALSE(comm.setHandshaking(2));
    ASSERT_FALSE(comm.setPortOpen(true));
    pty.closeSlave();
    // The second 19200 asks for what is already set, on a device that has dropped the parity, and
    // must be accepted again. 128000 has no termios constant and so takes the custom speed path.
    for (const int speed : {19200, 19200, 128000}) {
        const MaybeFailure failure = comm.setSettings(settings(speed));
        ASSERT_FALSE(failure) << failure->description.toStdString();
        // The component reports the framing that was asked for, not the 8 bits without parity that
        // the device holds.
        EXPECT_EQ(comm.Settings(), settings(speed));
        expectWorkingLine(speed);
    }
    // Going from 3 back to 2 has to switch XON/XOFF off again while RTS/CTS and the custom speed
    // stay. If it were left on, 0x11 and 0x13 would be missing from the received bytes.
    ASSERT_FALSE(comm.setHandshaking(3));
    ASSERT_FALSE(comm.setHandshaking(2));
    expectWorkingLine(128000);
}

TEST_P(FramingOnPty, opensAPortAndOpensItAgain)
{
    ASSERT_FALSE(comm.setSettings(settings(57600)));
    ASSERT_FALSE(comm.setHandshaking(2));
    // The master stays open between the rounds, so the same device path can be opened a second
    // time.
    for (int round = 0; round < 2; ++round) {
        const MaybeFailure failure = comm.setPortOpen(true);
        ASSERT_FALSE(failure) << failure->description.toStdString();
        pty.closeSlave();
        expectWorkingLine(57600);
        ASSERT_FALSE(comm.setPortOpen(false));
    }
}

// Five parity letters with four sizes make 20 framings, and each runs through both tests above.
INSTANTIATE_TEST_SUITE_P(
    EachParityAndDataBits, FramingOnPty,
    ::testing::Values(Framing{'n', 5}, Framing{'n', 6}, Framing{'n', 7}, Framing{'n', 8},
                      Framing{'e', 5}, Framing{'e', 6}, Framing{'e', 7}, Framing{'e', 8},
                      Framing{'o', 5}, Framing{'o', 6}, Framing{'o', 7}, Framing{'o', 8},
                      Framing{'m', 5}, Framing{'m', 6}, Framing{'m', 7}, Framing{'m', 8},
                      Framing{'s', 5}, Framing{'s', 6}, Framing{'s', 7}, Framing{'s', 8}),
    [](const ::testing::TestParamInfo<Framing>& info) {
        // Parity e with 7 data bits becomes "e7". The comma that PrintTo writes is not allowed in
        // a test name, and the single digit is enough only while the data bits stay below 10.
        std::string name(1, info.param.parity);
        name += char('0' + info.param.dataBits); // 5 to 8
        return name;
    });

} // namespace
