#include "config/PortSettings.h"

#include "common/Convert.h"

namespace {

// The character at a position counted from 1, or the empty text outside the text.
QString charAt(const QString& text, qsizetype position)
{
    if (position < 1 || position > text.size())
        return {};
    return text.mid(position - 1, 1);
}

// A stored text that is no number, or a number too large for its target, fails with the bare
// "Type mismatch" or "Overflow". The operator has to find the value in the settings file, so the
// description names the key, the value as stored and the file, and keeps the conversion's word.
template <typename T>
Result<T> storedConversion(Result<T> converted, const SettingsStore& store, const QString& key,
                           const QString& text)
{
    if (converted)
        return converted;
    const Failure& failure = converted.failure();
    const QString problem = failure.code == ErrorCode::Overflow ? QStringLiteral("is out of range")
                                                                : QStringLiteral("is not a number");
    return Failure{failure.code, QStringLiteral("%1: the stored value \"%2\" of %3 (section %4 in "
                                                "%5) %6.")
                                     .arg(failure.description, text, key, kPropertiesSection,
                                          store.fileName(), problem)};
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
        if (const auto number =
                lastError.keep(storedConversion(StrictInt16(port), store, kKeyCommPort, port)))
            lastError.keep(comm.setCommPort(*number));
    }

    const QString handshaking = store.read(kPropertiesSection, kKeyHandshaking);
    if (!handshaking.isEmpty()) {
        if (const auto code = lastError.keep(
                storedConversion(StrictInt32(handshaking), store, kKeyHandshaking, handshaking)))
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
