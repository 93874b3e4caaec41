/*
 * Checks a settings store against the file behind it. Each test fills or inspects that file
 * through a ConfigHome and compares it with what a SettingsStore reads or writes. Where
 * persistence matters, the value is read back through home.storedValue or a second store, so it
 * must have reached the file. write returns a failure or nothing, so EXPECT_FALSE around it means
 * that it succeeded.
 */
#include "config/SettingsStore.h"

#include "tests/config/ConfigHome.h"

#include <gtest/gtest.h>

namespace {

class SettingsStoreTest : public ::testing::Test
{
protected:
    ConfigHome home;
};

TEST_F(SettingsStoreTest, storeKeepsItsFileUnderTheConfigHome)
{
    SettingsStore store;
    EXPECT_EQ(store.fileName(), home.dirs.settingsFile());
    EXPECT_TRUE(home.dirs.settingsFile().endsWith("/Velmarin Ombrel/Velmarin Ombrel.conf"));
}

TEST_F(SettingsStoreTest, handTypedValuesReadBackWhole)
{
    // Three of these values hold commas, which a reader that takes commas for list separators
    // would split. The empty field in Gap has to survive as well.
    home.writeFile("[Properties]\n"
                   "Settings=9600,n,8,1\n"
                   "Quoted=\"19200,e,7,1.5\"\n"
                   "Gap=9600,,8,1\n"
                   "Echo=true\n"
                   "Blank=\n");
    SettingsStore store;
    EXPECT_EQ(store.read("Properties", "Settings"), "9600,n,8,1");
    EXPECT_EQ(store.read("Properties", "Quoted"), "19200,e,7,1.5");
    EXPECT_EQ(store.read("Properties", "Gap"), "9600,,8,1");
    EXPECT_EQ(store.read("Properties", "Echo"), "true");
    EXPECT_EQ(store.read("Properties", "Blank"), "");
}

TEST_F(SettingsStoreTest, missingKeySectionOrFileReadsAsEmptyText)
{
    {
        // This store is gone before the file is written, so the second one starts with the file in
        // place.
        SettingsStore store;
        EXPECT_EQ(store.read("Properties", "Settings"), "");
    }
    home.writeFile("[Properties]\nEcho=True\n");
    SettingsStore store;
    EXPECT_EQ(store.read("Properties", "CommPort"), "");
    EXPECT_EQ(store.read("Nowhere", "Echo"), "");
}

TEST_F(SettingsStoreTest, writtenValueWithCommasReadsBackWholeInTheNextRun)
{
    {
        SettingsStore store;
        EXPECT_FALSE(store.write("Properties", "Settings", "19200,e,7,1.5"));
        EXPECT_FALSE(store.write("Properties", "CommPort", "3"));
        // The second write to the same key replaces the first, so the next run reads 4.
        EXPECT_FALSE(store.write("Properties", "CommPort", "4"));
    }
    EXPECT_EQ(home.storedValue("Properties/Settings"), QVariant(QString("19200,e,7,1.5")));
    SettingsStore nextRun;
    EXPECT_EQ(nextRun.read("Properties", "Settings"), "19200,e,7,1.5");
    EXPECT_EQ(nextRun.read("Properties", "CommPort"), "4");
}

TEST_F(SettingsStoreTest, writeThatCannotReachTheFileFailsAndTheNextOneSucceedsAgain)
{
    // A plain file where the store's folder belongs: the settings file cannot be created, even
    // by root.
    QFile blocker(home.dirs.configHome() + "/Velmarin Ombrel");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    SettingsStore store;
    const MaybeFailure failure = store.write("Properties", "Echo", "True");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ErrorCode::FileAccess);
    EXPECT_TRUE(failure->description.contains(home.dirs.settingsFile()));

    // The same store object has to recover once the obstacle is gone: a failed write must not
    // block later ones.
    ASSERT_TRUE(blocker.remove());
    EXPECT_FALSE(store.write("Properties", "CommPort", "2"));
    EXPECT_EQ(home.storedValue("Properties/CommPort"), QVariant(QString("2")));
}

TEST_F(SettingsStoreTest, portsSectionMapsPortNumbersToDevices)
{
    home.writeFile("[Ports]\n"
                   "Com2=/dev/ttyUSB0\n"
                   "Com3=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0\n");
    SettingsStore store;
    // Com1 has no entry, so the default applies: /dev/ttyS with the port number less one, hence
    // ttyS0 here and ttyS15 for port 16.
    EXPECT_EQ(store.devicePathFor(1), "/dev/ttyS0");
    EXPECT_EQ(store.devicePathFor(2), "/dev/ttyUSB0");
    EXPECT_EQ(store.devicePathFor(3), "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0");
    EXPECT_EQ(store.devicePathFor(16), "/dev/ttyS15");
}

TEST_F(SettingsStoreTest, writingPropertiesKeepsTheOperatorsPortMapping)
{
    home.writeFile("[Ports]\nCom2=/dev/ttyUSB0\n");
    {
        SettingsStore store;
        EXPECT_FALSE(store.write("Properties", "CommPort", "2"));
    }
    SettingsStore nextRun;
    EXPECT_EQ(nextRun.devicePathFor(2), "/dev/ttyUSB0");
    EXPECT_EQ(nextRun.read("Properties", "CommPort"), "2");
}

} // namespace
