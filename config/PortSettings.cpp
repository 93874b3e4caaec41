#include "PortSettings.h"

#include "Convert.h"

namespace {

// The character at a position counted from 1, or the empty text outside the text.
QString charAt(const QString& text, qsizetype position)
{
    if (position < 1 || position > text.size())
        return {};
    return text.mid(position - 1, 1);
}

} // namespace

SettingsFields SplitSettingsText(const QString& settings)
{
    const qsizetype length = settings.size();
    const qsizetype k = settings.contains(QLatin1Char('.')) ? 2 : 0;
    SettingsFields fields;
    if (length - k - 6 > 0)
        fields.speed = settings.left(length - k - 6);
    fields.parity = charAt(settings, length - k - 4);
    fields.dataBits = charAt(settings, length - k - 2);
    fields.stopBits = settings.right(k + 1);
    return fields;
}

bool ApplyStoredPortSettings(SettingsStore& store, MSComm& comm, bool& echoSetting,
                             LastError& lastError, OperatorPrompts& prompts)
{
    const QString settings = store.read(kPropertiesSection, kKeySettings);
    if (!settings.isEmpty()) {
        lastError.keep(comm.setSettings(settings));
        if (lastError.isSet()) {
            prompts.warn(lastError.description());
            return false;
        }
    }

    // A bad port number is not reported here: it only stops start-up through the test after
    // the handshaking step, and only when a handshaking value is stored.
    const QString port = store.read(kPropertiesSection, kKeyCommPort);
    if (!port.isEmpty()) {
        if (const auto number = lastError.keep(StrictInt16(port)))
            lastError.keep(comm.setCommPort(*number));
    }

    const QString handshaking = store.read(kPropertiesSection, kKeyHandshaking);
    if (!handshaking.isEmpty()) {
        if (const auto code = lastError.keep(StrictInt32(handshaking)))
            lastError.keep(comm.setHandshaking(*code));
        if (lastError.isSet()) {
            prompts.warn(lastError.description());
            return false;
        }
    }

    if (const auto echo = lastError.keep(ToBool(store.read(kPropertiesSection, kKeyEcho))))
        echoSetting = *echo;

    return true;
}

void SavePortSettings(SettingsStore& store, const MSComm& comm, bool echoSetting)
{
    // Each write stands on its own and a failed one is simply lost: the operator's choice is
    // already in effect in the component, and the next successful OK stores all four again.
    store.write(kPropertiesSection, kKeySettings, comm.Settings());
    store.write(kPropertiesSection, kKeyCommPort, QString::number(comm.CommPort()));
    store.write(kPropertiesSection, kKeyHandshaking, QString::number(comm.Handshaking()));
    store.write(kPropertiesSection, kKeyEcho,
                echoSetting ? QStringLiteral("True") : QStringLiteral("False"));
}
