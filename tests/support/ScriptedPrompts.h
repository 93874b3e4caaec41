#pragma once
// Operator prompts for tests: records every message box, input box and beep, and answers from a
// queue. An answer can carry an action that runs "while the prompt is open", before the answer is
// given, so tests can check what other handlers do meanwhile (nested events, ticks, commands).

#include "common/OperatorPrompts.h"

#include <QList>
#include <QString>

#include <deque>
#include <functional>

class ScriptedPrompts : public OperatorPrompts
{
public:
    struct Asked
    {
        enum Kind { Message, Input } kind = Message;
        QString text; // message text or input prompt
        QString title;
        QList<MsgButton> buttons;
        MsgIcon icon = MsgIcon::None;
        MsgButton defaultButton = MsgButton::Ok;
        QString defaultText;
    };

    struct Answer
    {
        // A button answers a message box, a text an input box; an answer of the other kind leaves
        // the prompt's default. (Two fields rather than a variant: GCC 12 takes the variant's
        // QString for maybe-uninitialized.)
        enum Kind { Button, Text } kind = Button;
        MsgButton button = MsgButton::Ok;
        QString text;
        std::function<void()> whileOpen;
    };

    void answerButton(MsgButton button, std::function<void()> whileOpen = {})
    {
        m_answers.push_back(Answer{Answer::Button, button, {}, std::move(whileOpen)});
    }
    void answerText(const QString& text, std::function<void()> whileOpen = {})
    {
        m_answers.push_back(Answer{Answer::Text, MsgButton::Ok, text, std::move(whileOpen)});
    }

    MsgButton messageBox(const QString& text, const QList<MsgButton>& buttons, MsgIcon icon,
                         const QString& title, MsgButton defaultButton) override
    {
        asked.push_back(Asked{Asked::Message, text, title, buttons, icon, defaultButton, {}});
        // Without a scripted answer the operator presses the default button.
        MsgButton result = defaultButton;
        Answer answer;
        if (next(answer)) {
            if (answer.whileOpen)
                answer.whileOpen();
            if (answer.kind == Answer::Button)
                result = answer.button;
        }
        return result;
    }

    QString inputBox(const QString& prompt, const QString& title,
                     const QString& defaultText) override
    {
        asked.push_back(Asked{Asked::Input, prompt, title, {}, MsgIcon::None, MsgButton::Ok,
                              defaultText});
        // Without a scripted answer the operator presses OK on the default text.
        QString result = defaultText;
        Answer answer;
        if (next(answer)) {
            if (answer.whileOpen)
                answer.whileOpen();
            if (answer.kind == Answer::Text)
                result = answer.text;
        }
        return result;
    }

    void beep() override { ++beeps; }

    QList<Asked> asked;
    int beeps = 0;

private:
    // Takes the next scripted answer, if there is one.
    bool next(Answer& answer)
    {
        if (m_answers.empty())
            return false;
        answer = std::move(m_answers.front());
        m_answers.pop_front();
        return true;
    }

    std::deque<Answer> m_answers;
};
