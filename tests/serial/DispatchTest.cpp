/*
 * Feeds event codes to DispatchCommEvent and checks where each one leads: received text to a
 * callback, status and error texts to the status panel, and errors also to a beep and an OK/Cancel
 * prompt, where Cancel closes the port. The Dispatch fixture joins a fake event source, in-memory
 * panels and scripted prompts around that call. Scripted answers are queued before the dispatch
 * that uses them, and an answer may carry a function that runs while its prompt is open. The last
 * tests use this to dispatch events from inside a prompt.
 */
#include "serial/Dispatch.h"

#include "tests/support/MemoryPanels.h"
#include "tests/support/ScriptedPrompts.h"

#include <gtest/gtest.h>

namespace {

class FakeCommEvents : public CommEventSource
{
public:
    qint16 CommEvent() const override { return code; }
    // Swapping hands over the waiting bytes and leaves the buffer empty, so a second read gets
    // nothing. The count shows whether the dispatcher read at all.
    QByteArray Input() override
    {
        ++inputCalls;
        QByteArray bytes;
        bytes.swap(input);
        return bytes;
    }
    bool PortOpen() const override { return open; }
    MaybeFailure setPortOpen(bool value) override
    {
        // Counts requests to close, even when the port is closed already, so a repeated close
        // shows up as 2 where the open flag alone would hide it.
        if (!value)
            ++closes;
        open = value;
        return std::nullopt;
    }

    qint16 code = 0;
    QByteArray input;
    bool open = true;
    int closes = 0;
    int inputCalls = 0;
};

class Dispatch : public ::testing::Test
{
protected:
    // Sets the code the source reports and dispatches it at once. It may be called again from
    // inside a prompt; the inner call then overwrites comm.code, so the outer dispatch cannot rely
    // on reading it again afterwards.
    void dispatch(qint16 code)
    {
        comm.code = code;
        DispatchCommEvent(comm, panels, prompts, [this](const QString& text) { shown << text; });
    }

    QString status() const { return panels.panelText(kPanelStatus); }

    FakeCommEvents comm;
    MemoryPanels panels;
    ScriptedPrompts prompts;
    QStringList shown;
};

struct CodeCase
{
    qint16 code;
    CommEventMessage::Kind kind;
    const char* text;
};

// GoogleTest finds this overload by argument type and uses it to name the row in its output, in
// place of a dump of the struct's bytes.
void PrintTo(const CodeCase& c, std::ostream* os)
{
    *os << "code " << c.code;
}

class EachCode : public Dispatch, public ::testing::WithParamInterface<CodeCase>
{
};

TEST_P(EachCode, showsItsTextAndPromptsOnlyForErrors)
{
    const CodeCase& c = GetParam();
    const QString text = QString::fromLatin1(c.text);
    EXPECT_EQ(MessageForCommEvent(c.code).kind, c.kind);
    EXPECT_EQ(MessageForCommEvent(c.code).text, text);

    // An older text is put in first, so the check below proves that it was replaced as a whole and
    // not added to.
    panels.setPanelText(kPanelStatus, QStringLiteral("Status: earlier"));
    dispatch(c.code);

    EXPECT_TRUE(shown.isEmpty());
    EXPECT_EQ(comm.inputCalls, 0);
    EXPECT_EQ(status(), QStringLiteral("Status: ") + text);
    // Status rows end here: they change the panel but neither beep nor ask. The rest of the test
    // applies to errors, including unknown codes.
    if (c.kind == CommEventMessage::Status) {
        EXPECT_EQ(prompts.beeps, 0);
        EXPECT_TRUE(prompts.asked.isEmpty());
        return;
    }
    EXPECT_EQ(prompts.beeps, 1);
    ASSERT_EQ(prompts.asked.size(), 1);
    const ScriptedPrompts::Asked& asked = prompts.asked.first();
    EXPECT_EQ(asked.kind, ScriptedPrompts::Asked::Message);
    EXPECT_EQ(asked.text, text);
    EXPECT_EQ(asked.title, QStringLiteral("Click Cancel to quit, OK to ignore."));
    EXPECT_EQ(asked.buttons, (QList<MsgButton>{MsgButton::Ok, MsgButton::Cancel}));
    EXPECT_EQ(asked.icon, MsgIcon::None);
    EXPECT_EQ(asked.defaultButton, MsgButton::Ok);
    // The default answer, OK, changes nothing.
    EXPECT_TRUE(comm.open);
    EXPECT_EQ(comm.closes, 0);
}

using K = CommEventMessage::Kind;
// The unknown codes include 1005, a gap between known errors, and 0, 8, 1000 and 1012 beside the
// known ranges. -1 and 32767 cover a negative code and the largest qint16. An unknown code counts
// as an error, so it prompts as well.
INSTANTIATE_TEST_SUITE_P(
    Table, EachCode,
    ::testing::Values(
        CodeCase{3, K::Status, "Change in CTS Detected"},
        CodeCase{4, K::Status, "Change in DSR Detected"},
        CodeCase{5, K::Status, "Change in CD Detected"},
        CodeCase{6, K::Status, "The Phone is Ringing"},
        CodeCase{7, K::Status, "End of File Detected"}, CodeCase{1001, K::Error, "Break Received"},
        CodeCase{1002, K::Error, "CTS Timeout"}, CodeCase{1003, K::Error, "DSR Timeout"},
        CodeCase{1004, K::Error, "Framing Error"}, CodeCase{1006, K::Error, "Overrun Error"},
        CodeCase{1007, K::Error, "Carrier Detect Timeout"},
        CodeCase{1008, K::Error, "Receive Buffer Overflow"},
        CodeCase{1009, K::Error, "Parity Error"}, CodeCase{1010, K::Error, "Transmit Buffer Full"},
        CodeCase{1011, K::Error, "Error retrieving DCB"},
        CodeCase{CommEventCode::Disconnected, K::Status,
                 "Port device disconnected, waiting for it to return"},
        CodeCase{1005, K::Error, "Unknown error or event"},
        CodeCase{0, K::Error, "Unknown error or event"},
        CodeCase{8, K::Error, "Unknown error or event"},
        CodeCase{1000, K::Error, "Unknown error or event"},
        CodeCase{1012, K::Error, "Unknown error or event"},
        CodeCase{-1, K::Error, "Unknown error or event"},
        CodeCase{32767, K::Error, "Unknown error or event"}));

TEST_F(Dispatch, receivedBytesBecomeOneCharacterEachAndGoToTheReceivePath)
{
    // The length keeps the zero byte inside the data. 0xff is -1 where char is signed and must
    // still become U+00FF, not a character widened from the negative value.
    comm.input = QByteArray("A\0\xff\r", 4);
    dispatch(CommEventCode::Receive);
    ASSERT_EQ(shown.size(), 1);
    const QChar expected[] = {QChar(u'A'), QChar(0), QChar(0xff), QChar(u'\r')};
    EXPECT_EQ(shown.first(), QString(expected, 4));
    EXPECT_EQ(comm.input, QByteArray());
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(panels.writes, 0);
}

// The callback still runs once, with empty text, so the receive path has to cope with that.
TEST_F(Dispatch, aReceiveEventWithNoBytesHandsOnEmptyText)
{
    dispatch(CommEventCode::Receive);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown.first(), QString());
    EXPECT_EQ(comm.inputCalls, 1);
}

TEST_F(Dispatch, receiveAndSendEventsAfterAnErrorNeitherPromptNorTouchThePanel)
{
    dispatch(CommEventCode::RxParity);
    // None of these may add a prompt, a beep or a panel write, so the counts of one below all
    // belong to the parity error.
    for (qint16 code : {CommEventCode::Receive, CommEventCode::Send, CommEventCode::Receive})
        dispatch(code);
    EXPECT_EQ(prompts.asked.size(), 1);
    EXPECT_EQ(prompts.beeps, 1);
    EXPECT_EQ(panels.writes, 1);
    EXPECT_EQ(status(), QStringLiteral("Status: Parity Error"));
}

TEST_F(Dispatch, eachErrorPromptsOnceAlsoAfterAStatus)
{
    dispatch(CommEventCode::Frame);
    // A status event between two equal errors adds no prompt, and the second error asks again
    // although it repeats the first.
    dispatch(CommEventCode::Cts);
    EXPECT_EQ(prompts.asked.size(), 1);
    dispatch(CommEventCode::Frame);
    EXPECT_EQ(prompts.asked.size(), 2);
    EXPECT_EQ(prompts.beeps, 2);
}

TEST_F(Dispatch, theBeepSoundsBeforeThePromptOpens)
{
    // Starts at -1, so a prompt that never opened can be told from one that opened before the
    // beep, which would give 0.
    int beepsWhileOpen = -1;
    prompts.answerButton(MsgButton::Ok, [&] { beepsWhileOpen = prompts.beeps; });
    dispatch(CommEventCode::Break);
    EXPECT_EQ(beepsWhileOpen, 1);
}

TEST_F(Dispatch, cancelClosesThePortAndChangesNothingElse)
{
    prompts.answerButton(MsgButton::Cancel);
    dispatch(CommEventCode::Overrun);
    EXPECT_EQ(comm.closes, 1);
    EXPECT_FALSE(comm.open);
    EXPECT_EQ(panels.writes, 1);
    EXPECT_EQ(status(), QStringLiteral("Status: Overrun Error"));
    EXPECT_TRUE(shown.isEmpty());
}

TEST_F(Dispatch, eventsDuringAnOpenPromptAreDispatchedInFullAndEachAnswerActsForItsOwnPrompt)
{
    // The first queued answer serves the outer Framing Error prompt and runs these events while it
    // is open. The inner Parity Error prompt then takes the second answer, Cancel, so the port
    // closes once, before the outer prompt has returned its OK.
    prompts.answerButton(MsgButton::Ok, [&] {
        comm.input = "T1|x\r";
        dispatch(CommEventCode::Receive);
        dispatch(CommEventCode::Dsr);
        EXPECT_EQ(status(), QStringLiteral("Status: Change in DSR Detected"));
        dispatch(CommEventCode::RxParity);
        EXPECT_EQ(comm.closes, 1) << "the inner Cancel closes at once";
    });
    prompts.answerButton(MsgButton::Cancel);
    dispatch(CommEventCode::Frame);

    EXPECT_EQ(shown, QStringList{QStringLiteral("T1|x\r")});
    ASSERT_EQ(prompts.asked.size(), 2);
    EXPECT_EQ(prompts.asked[0].text, QStringLiteral("Framing Error"));
    EXPECT_EQ(prompts.asked[1].text, QStringLiteral("Parity Error"));
    EXPECT_EQ(prompts.beeps, 2);
    EXPECT_EQ(comm.closes, 1) << "the outer OK closes nothing";
    // The inner error wrote the panel last, and the outer dispatch must not write its own text
    // again once its prompt is answered.
    EXPECT_EQ(status(), QStringLiteral("Status: Parity Error"));
}

TEST_F(Dispatch, anOuterCancelClosesAfterAnInnerOk)
{
    // The reverse nesting: the inner Break prompt gets OK and closes nothing, then the outer
    // Cancel takes effect, so an inner answer must not replace the outer one.
    prompts.answerButton(MsgButton::Cancel, [&] { dispatch(CommEventCode::Break); });
    prompts.answerButton(MsgButton::Ok);
    dispatch(CommEventCode::TxFull);
    EXPECT_EQ(prompts.asked.size(), 2);
    EXPECT_EQ(comm.closes, 1);
}

} // namespace
