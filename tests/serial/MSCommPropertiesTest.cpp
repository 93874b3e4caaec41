// The component's properties while the port is closed: initial values, what each setter refuses,
// and the mapping of port numbers to devices.
#include "serial/MSComm.h"

#include <gtest/gtest.h>

namespace {

// Reading Input on a port that has not been opened gives an empty array and no failure.
TEST(MSCommProperties, startsAt9600n81OnPort1WithoutHandshakingAndClosed)
{
    MSComm comm;
    EXPECT_EQ(comm.Settings(), QStringLiteral("9600,n,8,1"));
    EXPECT_EQ(comm.CommPort(), 1);
    EXPECT_EQ(comm.Handshaking(), 0);
    EXPECT_FALSE(comm.PortOpen());
    EXPECT_EQ(comm.OutBufferCount(), 0);
    EXPECT_EQ(comm.InBufferCount(), 0);
    EXPECT_EQ(comm.Input(), QByteArray());
}

TEST(MSCommProperties, portNMapsToTtySNMinusOneUnlessTheResolverSaysOtherwise)
{
    EXPECT_EQ(DefaultDevicePath(1), QStringLiteral("/dev/ttyS0"));
    EXPECT_EQ(DefaultDevicePath(16), QStringLiteral("/dev/ttyS15"));
    EXPECT_EQ(DefaultDevicePath(255), QStringLiteral("/dev/ttyS254"));
    MSComm comm;
    EXPECT_EQ(comm.devicePath(4), QStringLiteral("/dev/ttyS3"));
    // Records which port numbers the component asks the resolver about.
    QList<int> asked;
    comm.setDeviceResolver([&](int port) {
        asked << port;
        return QStringLiteral("/nonexistent/ombrel-port-%1").arg(port);
    });
    EXPECT_EQ(comm.devicePath(4), QStringLiteral("/nonexistent/ombrel-port-4"));
    // The number changes after the resolver was set and already asked for port 4, so the open must
    // resolve port 7 afresh and not reuse an earlier path.
    ASSERT_FALSE(comm.setCommPort(7));
    const MaybeFailure failure = comm.setPortOpen(true);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->description.contains(QStringLiteral("/nonexistent/ombrel-port-7")));
    // Just the last request is checked; how often the component asks is left open.
    EXPECT_EQ(asked.last(), 7);
}

TEST(MSCommProperties, portNumbersFrom1To255AreAcceptedAndOthersRefused)
{
    MSComm comm;
    for (qint16 port : {1, 2, 16, 255}) {
        EXPECT_FALSE(comm.setCommPort(port)) << port;
        EXPECT_EQ(comm.CommPort(), port);
    }
    // Covers both neighbours of the valid range and both ends of qint16. The old number is 255
    // because the loop above ends with it, so keep 255 last there.
    for (qint16 port : {0, -1, 256, 32767, -32768}) {
        const MaybeFailure failure = comm.setCommPort(port);
        ASSERT_TRUE(failure) << port;
        EXPECT_EQ(failure->code, ErrorCode::InvalidPortNumber);
        EXPECT_TRUE(failure->description.contains(QString::number(port)));
        EXPECT_EQ(comm.CommPort(), 255) << "the old number stays";
    }
}

TEST(MSCommProperties, handshakingOutside0To3IsRefusedAndTheOldCodeStays)
{
    MSComm comm;
    // Starts from 3 and not from the initial 0, so that a refusal which reset the code would be
    // noticed.
    ASSERT_FALSE(comm.setHandshaking(3));
    for (qint32 code : {-1, 4, 2147483647}) {
        const MaybeFailure failure = comm.setHandshaking(code);
        ASSERT_TRUE(failure) << code;
        EXPECT_EQ(failure->code, ErrorCode::InvalidPropertyValue);
        EXPECT_EQ(comm.Handshaking(), 3);
    }
}

// The refused text has a field missing but the same speed, parity and data bits. If it were
// applied in part, the stop bits read back could differ from the full text set before.
TEST(MSCommProperties, settingsReadBackWithLowerCaseParityAndARefusedTextChangesNothing)
{
    MSComm comm;
    ASSERT_FALSE(comm.setSettings(QStringLiteral("19200,E,7,1")));
    EXPECT_EQ(comm.Settings(), QStringLiteral("19200,e,7,1"));
    const MaybeFailure failure = comm.setSettings(QStringLiteral("19200,e,7"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ErrorCode::InvalidPropertyValue);
    EXPECT_EQ(comm.Settings(), QStringLiteral("19200,e,7,1"));
}

TEST(MSCommProperties, outputOnAClosedPortFailsAndClosingAClosedPortIsFine)
{
    MSComm comm;
    const MaybeFailure failure = comm.Output(QStringLiteral("1W\r\n"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ErrorCode::PortNotOpen);
    // An empty MaybeFailure means success, so closing twice is no error, while Output on the same
    // closed port is one.
    EXPECT_FALSE(comm.setPortOpen(false));
    EXPECT_FALSE(comm.PortOpen());
}

} // namespace
