/*
 * Tests how serial port settings travel between the settings file and the MSComm component:
 * splitting a settings text into fields, applying stored values at start-up and storing them
 * again. The start-up cases form a table run through one parameterized test, which writes a
 * [Properties] section by hand, calls ApplyStoredPortSettings and compares the component, the echo
 * switch, the prompt and LastError with the case. Saving is checked by reading the file back
 * through ConfigHome or by a second start-up. Each fixture holds its ConfigHome as a member, so it
 * exists before a test body constructs its SettingsStore.
 */
#include "config/PortSettings.h"

#include "tests/config/ConfigHome.h"
#include "common/Convert.h"
#include "tests/support/ScriptedPrompts.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace {

// ---- field positions --------------------------------------------------------------------------

struct SplitCase
{
    const char* text;
    const char* speed;
    const char* parity;
    const char* dataBits;
    const char* stopBits;
};

TEST(SplitSettingsText, fieldsAreCountedFromTheEnd)
{
    // The short texts show the direction of counting: "1.5" alone lands in stopBits and leaves the
    // other three fields empty.
    const SplitCase cases[] = {
        {"9600,n,8,1", "9600", "n", "8", "1"},
        {"115200,n,8,1.5", "115200", "n", "8", "1.5"},
        {"19200,e,7,1.5", "19200", "e", "7", "1.5"},
        {"110,s,4,2", "110", "s", "4", "2"},
        {"256000,M,5,1", "256000", "M", "5", "1"},
        {"", "", "", "", ""},
        {"1.5", "", "", "", "1.5"},
    };
    for (const SplitCase& c : cases) {
        const SettingsFields fields = SplitSettingsText(c.text);
        EXPECT_EQ(fields.speed, c.speed) << c.text;
        EXPECT_EQ(fields.parity, c.parity) << c.text;
        EXPECT_EQ(fields.dataBits, c.dataBits) << c.text;
        EXPECT_EQ(fields.stopBits, c.stopBits) << c.text;
    }
}

// ---- applying the stored values at start-up ---------------------------------------------------

// What start-up shows for a stored value that does not convert: the conversion's own word, the
// key, the value as stored and the file to correct.
QString unreadableStoredValue(const char* word, const char* value, const char* key,
                              const char* problem)
{
    // One arg call fills all five markers in a single pass, so a stored value that itself holds a
    // marker such as %3 stays as typed. The file name comes from a store constructed at call time,
    // so this belongs inside a running test, while its ConfigHome exists.
    return QStringLiteral("%1: the stored value \"%2\" of %3 (section Properties in %4) %5.")
        .arg(word, value, key, SettingsStore().fileName(), problem);
}
QString notANumber(const char* key, const char* value)
{
    return unreadableStoredValue("Type mismatch", value, key, "is not a number");
}
QString outOfRange(const char* key, const char* value)
{
    return unreadableStoredValue("Overflow", value, key, "is out of range");
}

// The description a refusal gives, worked out the way the station meets it.
QString orAccepted(const MaybeFailure& failure)
{
    return failure ? failure->description : QStringLiteral("(the component accepted it)");
}
QString refusedSettings(const char* text)
{
    // A temporary component is asked for its own refusal, so the expected wording follows the
    // component and the one under test stays untouched.
    return orAccepted(MSComm().setSettings(text));
}
QString refusedPort(qint16 port)
{
    return orAccepted(MSComm().setCommPort(port));
}
QString refusedHandshaking(qint32 code)
{
    return orAccepted(MSComm().setHandshaking(code));
}

const QString kEarlierFailure = QStringLiteral("a failure earlier in start-up");

// The defaults describe a start-up that succeeds silently and changes nothing, so a case sets only
// what differs. echoAfter is independent of echoBefore: a case that keeps echo on has to set both.
struct ApplyCase
{
    const char* name;
    QByteArray properties; // the [Properties] section as typed into the file
    bool echoBefore = false;
    bool earlierFailure = false; // LastError already set when start-up calls in
    bool result = true;
    // Called inside the test, not while the table is built, because the table is initialized
    // before a ConfigHome exists.
    std::function<QString()> message; // none when empty
    std::optional<qint16> port;       // none: the component keeps its previous value
    std::optional<QString> settings;
    std::optional<qint32> handshaking;
    bool echoAfter = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ApplyCase; without it a case is printed as raw bytes.
void PrintTo(const ApplyCase& c, std::ostream* os)
{
    *os << c.name;
}

class ApplyStoredPortSettingsTest : public ::testing::TestWithParam<ApplyCase>
{
protected:
    ConfigHome home;
};

TEST_P(ApplyStoredPortSettingsTest, appliesTestsAndShowsAsStored)
{
    const ApplyCase& c = GetParam();
    // With no properties the test writes no file, so that case starts from a missing file rather
    // than an empty section.
    if (!c.properties.isEmpty())
        home.writeFile("[Properties]\n" + c.properties);

    SettingsStore store;
    MSComm comm;
    const qint16 portBefore = comm.CommPort();
    const QString settingsBefore = comm.Settings();
    const qint32 handshakingBefore = comm.Handshaking();
    bool echo = c.echoBefore;
    LastError lastError;
    if (c.earlierFailure)
        lastError.keep(fail(ErrorCode::FileAccess, kEarlierFailure));
    ScriptedPrompts prompts;

    EXPECT_EQ(ApplyStoredPortSettings(store, comm, echo, lastError, prompts), c.result);

    if (c.message) {
        ASSERT_EQ(prompts.asked.size(), 1);
        const auto& shown = prompts.asked.front();
        EXPECT_EQ(shown.text, c.message());
        EXPECT_EQ(shown.icon, MsgIcon::Warning);
        EXPECT_EQ(shown.buttons, QList<MsgButton>{MsgButton::Ok});
        EXPECT_EQ(shown.title, kAppTitle);
        EXPECT_EQ(lastError.description(), shown.text);
    } else {
        // The streamed part is evaluated only when the check fails, and then the list has a first
        // entry.
        EXPECT_TRUE(prompts.asked.isEmpty()) << prompts.asked.front().text.toStdString();
    }
    EXPECT_EQ(comm.CommPort(), c.port.value_or(portBefore));
    EXPECT_EQ(comm.Settings(), c.settings.value_or(settingsBefore));
    EXPECT_EQ(comm.Handshaking(), c.handshaking.value_or(handshakingBefore));
    EXPECT_EQ(echo, c.echoAfter);
    EXPECT_FALSE(comm.PortOpen());
}

ApplyCase make(const char* name, QByteArray properties)
{
    ApplyCase c;
    c.name = name;
    c.properties = std::move(properties);
    return c;
}

const ApplyCase kApplyCases[] = {
    make("emptyStoreChangesNothing", ""),
    [] {
        auto c = make("echoTrue", "Echo=true\n");
        c.echoAfter = true;
        return c;
    }(),
    [] {
        auto c = make("echoUpperCaseTrue", "Echo=TRUE\n");
        c.echoAfter = true;
        return c;
    }(),
    [] {
        auto c = make("echoMinusOne", "Echo=-1\n");
        c.echoAfter = true;
        return c;
    }(),
    [] {
        auto c = make("echoZeroIsOff", "Echo=0\n");
        c.echoBefore = true;
        return c;
    }(),
    [] {
        // A text that is neither a truth word nor a number leaves the switch alone and is not
        // reported; start-up still succeeds.
        auto c = make("echoYesKeepsTheSwitch", "Echo=yes\n");
        c.echoBefore = true;
        c.echoAfter = true;
        return c;
    }(),
    [] {
        // The port failure does not stop start-up at once: handshaking 1 is still applied, and the
        // failure is shown before Echo is reached, so echo stays off.
        auto c = make("portNoNumberWithHandshakingStops", "CommPort=x\nHandshaking=1\nEcho=True\n");
        c.result = false;
        c.message = [] { return notANumber("CommPort", "x"); };
        c.handshaking = 1;
        return c;
    }(),
    [] {
        // Without a Handshaking value the same failure is not tested, so echo is applied and no
        // box appears.
        auto c = make("portNoNumberWithoutHandshakingGoesOn", "CommPort=x\nEcho=True\n");
        c.echoAfter = true;
        return c;
    }(),
    [] {
        auto c = make("portNoNumberWithEmptyHandshakingGoesOn", "CommPort=x\nHandshaking=\n");
        return c;
    }(),
    [] {
        // Halves round to the even neighbour: 2.5 gives 2 here and 3.5 gives 4 in the next case.
        auto c = make("portHalfRoundsDownToEven", "CommPort=2.5\n");
        c.port = 2;
        return c;
    }(),
    [] {
        auto c = make("portHalfRoundsUpToEven", "CommPort=3.5\n");
        c.port = 4;
        return c;
    }(),
    make("portBeyondSixteenBitsWithoutHandshakingGoesOn", "CommPort=40000\n"),
    [] {
        // 40000 exceeds 32767, the largest qint16, so the conversion fails before the component
        // sees a number.
        auto c =
            make("portBeyondSixteenBitsWithHandshakingStops", "CommPort=40000\nHandshaking=1\n");
        c.result = false;
        c.message = [] { return outOfRange("CommPort", "40000"); };
        c.handshaking = 1;
        return c;
    }(),
    [] {
        auto c = make("handshakingBeyondThirtyTwoBitsStops", "Handshaking=99999999999\n");
        c.result = false;
        c.message = [] { return outOfRange("Handshaking", "99999999999"); };
        return c;
    }(),
    [] {
        // The value is quoted as stored, markup and all; the box shows it as plain text.
        auto c = make("valueIsQuotedAsStored", "CommPort=<h1>2</h1>\nHandshaking=1\n");
        c.result = false;
        c.message = [] { return notANumber("CommPort", "<h1>2</h1>"); };
        c.handshaking = 1;
        return c;
    }(),
    [] {
        // 300 fits a qint16, so here the refusal and its wording come from the component, unlike
        // the conversion failures above.
        auto c = make("portRefusedWithHandshakingStops", "CommPort=300\nHandshaking=2\n");
        c.result = false;
        c.message = [] { return refusedPort(300); };
        c.handshaking = 2;
        return c;
    }(),
    [] {
        // Both keys fail, and the later failure replaces the earlier one, so only one box appears.
        auto c = make("portAndHandshakingBothFailShowsTheLatest", "CommPort=x\nHandshaking=9\n");
        c.result = false;
        c.message = [] { return refusedHandshaking(9); };
        return c;
    }(),
    [] {
        // Values applied before the failure are not taken back: port 2 stays, while Echo is not
        // reached.
        auto c =
            make("handshakingRefusedStopsBeforeEcho", "CommPort=2\nHandshaking=7\nEcho=True\n");
        c.result = false;
        c.message = [] { return refusedHandshaking(7); };
        c.port = 2;
        return c;
    }(),
    [] {
        auto c = make("handshakingNoNumberStops", "Handshaking=two\n");
        c.result = false;
        c.message = [] { return notANumber("Handshaking", "two"); };
        return c;
    }(),
    [] {
        // QSettings would read an unquoted INI value with commas as a list; the component must
        // still receive the four fields as one text.
        auto c = make("unquotedSettingsAndEveryKeyApplied",
                      "Settings=19200,e,7,1.5\nCommPort=3\nHandshaking=2\nEcho=True\n");
        c.settings = "19200,e,7,1.5";
        c.port = 3;
        c.handshaking = 2;
        c.echoAfter = true;
        return c;
    }(),
    [] {
        auto c = make("upperCaseParityReadsBackInLowerCase", "Settings=\"9600,E,8,2\"\n");
        c.settings = "9600,e,8,2";
        return c;
    }(),
    [] {
        // Settings is handled first, so its refusal leaves the port, handshaking and echo as they
        // were.
        auto c = make("refusedSettingsStopsBeforeTheOtherKeys",
                      "Settings=9600,x,8,1\nCommPort=3\nHandshaking=1\nEcho=True\n");
        c.result = false;
        c.message = [] { return refusedSettings("9600,x,8,1"); };
        return c;
    }(),
    [] {
        // The stored settings are valid and get applied; the test after them finds the earlier
        // failure, shows it and stops before CommPort=3.
        auto c = make("earlierFailureStopsAtTheSettingsTest", "Settings=9600,n,8,1\nCommPort=3\n");
        c.earlierFailure = true;
        c.result = false;
        c.message = [] { return kEarlierFailure; };
        c.settings = "9600,n,8,1";
        return c;
    }(),
    [] {
        // With neither Settings nor Handshaking stored, nothing tests LastError, so start-up goes
        // on and returns true although a failure was set beforehand.
        auto c = make("earlierFailureIsNotTestedWithoutSettingsOrHandshaking",
                      "CommPort=3\nEcho=True\n");
        c.earlierFailure = true;
        c.port = 3;
        c.echoAfter = true;
        return c;
    }(),
};

// Each name becomes part of a GoogleTest test name, so it has to be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, ApplyStoredPortSettingsTest, ::testing::ValuesIn(kApplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- storing the component's values -----------------------------------------------------------

class SavePortSettingsTest : public ::testing::Test
{
protected:
    ConfigHome home;
};

TEST_F(SavePortSettingsTest, storesTheComponentsOwnFormOfAllFourKeys)
{
    SettingsStore store;
    MSComm comm;
    // The setters return an empty failure on success, so ASSERT_FALSE means the value was
    // accepted.
    ASSERT_FALSE(comm.setSettings("19200,E,7,1"));
    ASSERT_FALSE(comm.setCommPort(3));
    ASSERT_FALSE(comm.setHandshaking(1));

    SavePortSettings(store, comm, true);

    // INI values read back as strings, so numbers are compared as text; the parity given as E is
    // stored as the component's e.
    EXPECT_EQ(home.storedValue("Properties/Settings"), QVariant(QString("19200,e,7,1")));
    EXPECT_EQ(home.storedValue("Properties/CommPort"), QVariant(QString("3")));
    EXPECT_EQ(home.storedValue("Properties/Handshaking"), QVariant(QString("1")));
    EXPECT_EQ(home.storedValue("Properties/Echo"), QVariant(QString("True")));
    const QByteArray file = home.fileContents();
    EXPECT_TRUE(file.contains("CommPort=3\n")) << file.toStdString();
    EXPECT_TRUE(file.contains("Handshaking=1\n")) << file.toStdString();
}

TEST_F(SavePortSettingsTest, echoOffIsStoredAsFalse)
{
    SettingsStore store;
    MSComm comm;
    SavePortSettings(store, comm, false);
    EXPECT_EQ(home.storedValue("Properties/Echo"), QVariant(QString("False")));
}

TEST_F(SavePortSettingsTest, storedValuesComeBackInTheNextRun)
{
    home.writeFile("[Ports]\nCom5=/dev/ttyUSB1\n");
    {
        // This block ends the first store's life before the second one is constructed, as between
        // two runs of the program.
        SettingsStore store;
        MSComm comm;
        ASSERT_FALSE(comm.setSettings("115200,o,5,1.5"));
        ASSERT_FALSE(comm.setCommPort(5));
        ASSERT_FALSE(comm.setHandshaking(3));
        SavePortSettings(store, comm, true);
    }

    SettingsStore store;
    MSComm comm;
    bool echo = false;
    LastError lastError;
    ScriptedPrompts prompts;
    EXPECT_TRUE(ApplyStoredPortSettings(store, comm, echo, lastError, prompts));
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_FALSE(lastError.isSet());
    EXPECT_EQ(comm.Settings(), "115200,o,5,1.5");
    EXPECT_EQ(comm.CommPort(), 5);
    EXPECT_EQ(comm.Handshaking(), 3);
    EXPECT_TRUE(echo);
    EXPECT_EQ(store.devicePathFor(5), "/dev/ttyUSB1");
}

} // namespace
