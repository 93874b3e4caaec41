// The properties dialog's OK on an open pseudo-terminal, which clears the parity and forces 8 data
// bits by itself: every parity and data-bits choice is applied and stored, also an OK without
// changes.
#include "tests/config/ConfigHome.h"
#include "tests/support/PtyPair.h"
#include "tests/support/ScriptedPrompts.h"
#include "config/frmProperties.h"

#include <QComboBox>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

struct Choice
{
    const char* parity;
    const char* dataBits;
    const char* settings; // as the component then reads back and the store holds
};

void PrintTo(const Choice& c, std::ostream* os)
{
    *os << c.settings;
}

class PropertiesOnPty : public ::testing::TestWithParam<Choice>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        comm.setDeviceResolver([this](int) { return pty.devicePath(); });
        ASSERT_FALSE(comm.setPortOpen(true));
    }

    // Runs the dialog once, optionally choosing the parity and data bits, and presses OK.
    void ok(const char* parity = nullptr, const char* dataBits = nullptr)
    {
        frmProperties dialog({comm, echo, store, prompts, [](bool) {}});
        dialog.Form_Load();
        dialog.show();
        if (parity)
            dialog.cboParity->setCurrentIndex(dialog.cboParity->findText(parity));
        if (dataBits)
            dialog.cboDataBits->setCurrentIndex(dialog.cboDataBits->findText(dataBits));
        dialog.cmdOK->click();
        accepted = dialog.result() == QDialog::Accepted;
    }

    ConfigHome home;
    SettingsStore store;
    MSComm comm;
    bool echo = false;
    ScriptedPrompts prompts;
    PtyPair pty;
    bool accepted = false;
};

TEST_P(PropertiesOnPty, okAppliesAndStoresTheChoiceAndLaterOkWithoutChangesToo)
{
    const Choice& c = GetParam();
    ASSERT_FALSE(comm.setSettings(QStringLiteral("19200,n,8,1")));
    ok(c.parity, c.dataBits);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(prompts.asked.isEmpty())
        << (prompts.asked.isEmpty() ? "" : prompts.asked.first().text.toStdString());
    EXPECT_EQ(comm.Settings(), QString::fromLatin1(c.settings));
    EXPECT_TRUE(comm.PortOpen());
    EXPECT_EQ(home.storedValue("Properties/Settings"), QVariant(QString::fromLatin1(c.settings)));

    for (int again = 0; again < 2; ++again) {
        ok();
        EXPECT_TRUE(accepted);
        EXPECT_TRUE(prompts.asked.isEmpty())
            << (prompts.asked.isEmpty() ? "" : prompts.asked.first().text.toStdString());
        EXPECT_EQ(comm.Settings(), QString::fromLatin1(c.settings));
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachParityAndDataBits, PropertiesOnPty,
    ::testing::Values(Choice{"Even", "8", "19200,e,8,1"}, Choice{"Odd", "8", "19200,o,8,1"},
                      Choice{"Mark", "8", "19200,m,8,1"}, Choice{"Space", "8", "19200,s,8,1"},
                      Choice{"None", "8", "19200,n,8,1"}, Choice{"Even", "7", "19200,e,7,1"},
                      Choice{"None", "7", "19200,n,7,1"}, Choice{"Odd", "6", "19200,o,6,1"},
                      Choice{"None", "5", "19200,n,5,1"}));

} // namespace
