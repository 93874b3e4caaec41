#pragma once
// A main window in a temporary working directory and config home, with scripted prompts, a manual
// clock, and a real pseudo-terminal that the settings file maps to Com1.

#include "tests/support/ManualClock.h"
#include "tests/support/MemoryPanels.h"
#include "tests/support/PtyPair.h"
#include "tests/support/ScriptedPrompts.h"
#include "tests/support/TestDirs.h"
#include "app/frmTerminal.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>
#include <memory>

class StationFixture : public ::testing::Test
{
protected:
    // Writes the settings file: the Ports mapping of Com1 to the pseudo-terminal, plus `extra`.
    void writeSettings(const QString& properties = {}, const QString& ports = {})
    {
        QString text = QStringLiteral("[Ports]\nCom1=%1\n").arg(pty.devicePath()) + ports;
        if (!properties.isEmpty())
            text += QStringLiteral("\n[Properties]\n") + properties;
        ASSERT_TRUE(dirs.writeSettingsFile(text.toUtf8()));
    }

    frmTerminal& window()
    {
        if (!m_window) {
            frmTerminal::Hooks hooks;
            hooks.prompts = &prompts;
            hooks.clock = &clock;
            hooks.endProgram = [this] { ++endedCount; };
            hooks.fleetTiming = fleetTiming;
            hooks.fleetLog = fleetLog;
            m_window = std::make_unique<frmTerminal>(hooks);
        }
        return *m_window;
    }

    frmTerminal& startedWindow()
    {
        if (!m_settingsWritten)
            writeSettings();
        window().Form_Load();
        return *m_window;
    }

    // Runs the event loop until `done` holds or the time runs out.
    template <typename Pred> bool waitFor(Pred done, int timeoutMs = 3000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }

    // Lays out what is waiting to be laid out (a show, a resize, a changed text), without waiting
    // for time to pass: the layout requests are posted events.
    static void settle()
    {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    // Reads what the station wrote to the port, serving events meanwhile: the component writes
    // its queue out as the line accepts it.
    QByteArray readPort(int atLeast, int timeoutMs = 2000)
    {
        QByteArray out;
        QElapsedTimer timer;
        timer.start();
        while (out.size() < atLeast && timer.elapsed() < timeoutMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            out += pty.read(1, 10);
        }
        return out;
    }

    QList<ScriptedPrompts::Asked> messages() const
    {
        QList<ScriptedPrompts::Asked> out;
        for (const auto& a : prompts.asked)
            if (a.kind == ScriptedPrompts::Asked::Message)
                out.push_back(a);
        return out;
    }

    void TearDown() override { m_window.reset(); }

    TestDirs dirs;
    PtyPair pty;
    ScriptedPrompts prompts;
    ManualClock clock;
    int endedCount = 0;
    bool m_settingsWritten = false;
    // The fleet link's clocks and log for the window made next (default: the product's).
    std::optional<LinkTiming> fleetTiming;
    std::function<void(const QString&)> fleetLog;

private:
    std::unique_ptr<frmTerminal> m_window;
};
