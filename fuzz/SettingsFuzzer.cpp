// The serial line settings text: whatever ParseLineSettings accepts formats back to a text that
// parses to the same settings, and differs from the accepted text at most in the parity letter's
// case. A second mode builds settings from the bytes and checks the other direction.
//
// Input: byte 0 chooses the mode. Bit 0 clear: the rest is a settings text, Latin-1 (bit 1 clear)
// or UTF-8 (bit 1 set). Bit 0 set: the rest gives speed (4 bytes, little endian), parity letter,
// data bits and stop bits (one byte each).

#include "serial/LineSettings.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void violated(const char* what, const QString& text)
{
    std::fprintf(stderr, "invariant violated: %s\ntext: \"%s\"\n", what,
                 text.toUtf8().toHex(' ').constData());
    std::abort();
}

void check(bool condition, const char* what, const QString& text)
{
    if (!condition)
        violated(what, text);
}

bool isValid(const LineSettings& s)
{
    return IsAcceptedSpeed(s.speed) && QByteArrayView("eonms").contains(s.parity) &&
           s.dataBits >= 4 && s.dataBits <= 8;
}

void checkText(const QString& text)
{
    const Result<LineSettings> parsed = ParseLineSettings(text);
    if (!parsed.ok()) {
        check(parsed.failure().code == ErrorCode::InvalidPropertyValue, "refusal code", text);
        check(!parsed.failure().description.isEmpty(), "a refusal without a description", text);
        return;
    }
    const LineSettings& settings = parsed.value();
    check(isValid(settings), "accepted settings outside the allowed values", text);

    const QString formatted = FormatLineSettings(settings);
    const Result<LineSettings> again = ParseLineSettings(formatted);
    check(again.ok() && again.value() == settings, "the formatted text parses differently", text);
    check(FormatLineSettings(again.value()) == formatted, "formatting is not stable", text);

    // Only the parity letter's case may differ.
    const QStringList in = text.split(QLatin1Char(','));
    const QStringList out = formatted.split(QLatin1Char(','));
    check(in.size() == 4 && out.size() == 4, "not four fields", text);
    check(in[0] == out[0] && in[2] == out[2] && in[3] == out[3],
          "an accepted field is not in the component's own form", text);
    check(in[1].toLower() == out[1] && out[1] == out[1].toLower(), "the parity letter differs",
          text);

    (void)LinuxCanUse(settings);
}

void checkSettings(const LineSettings& settings)
{
    const QString formatted = FormatLineSettings(settings);
    const Result<LineSettings> parsed = ParseLineSettings(formatted);
    // The parity letter is read in either case and kept in lower case.
    LineSettings expected = settings;
    if (expected.parity >= 'A' && expected.parity <= 'Z')
        expected.parity = char(expected.parity - 'A' + 'a');
    check(parsed.ok() == isValid(expected), "valid settings do not read back, or invalid ones do",
          formatted);
    if (parsed.ok())
        check(parsed.value() == expected, "the settings read back differently", formatted);

    const MaybeFailure refusal = LinuxCanUse(settings);
    const bool usable = settings.dataBits >= 5 &&
                        (settings.stopBits != StopBits::OneAndHalf || settings.dataBits == 5);
    if (isValid(expected)) {
        check(refusal.has_value() != usable, "LinuxCanUse disagrees with the driver's limits",
              formatted);
        if (refusal)
            check(refusal->description.contains(formatted), "the refusal does not name the text",
                  formatted);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const qsizetype restSize = qsizetype(size - 1);

    if ((mode & 1) == 0) {
        checkText((mode & 2) ? QString::fromUtf8(rest, restSize)
                             : QString::fromLatin1(rest, restSize));
        return 0;
    }
    if (size < 8)
        return 0;
    LineSettings settings;
    settings.speed = int(uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 |
                         uint32_t(data[4]) << 24);
    // Mostly speeds near the accepted ones: the top bit of the parity byte picks a dialog speed.
    if (data[5] & 0x80)
        settings.speed = DialogSpeeds().at(int(uint32_t(settings.speed) % DialogSpeeds().size()));
    settings.parity = char(data[5] & 0x7F);
    settings.dataBits = int(int8_t(data[6]));
    settings.stopBits = StopBits(data[7] % 3);
    checkSettings(settings);
    return 0;
}
