#pragma once
// How a step reports that it failed, without exceptions.
//
// A step that can fail returns a MaybeFailure (or a Result<T> when it also yields a value). A
// handler that works in continue-on-failure mode owns a LastError: it clears it on entry, keeps the
// failure of every step it runs (a success does not clear it) and tests it only where the handler's
// own rules say so. Nothing unwinds out of a handler.

#include <QString>

#include <optional>
#include <utility>

// Error numbers. The station keeps the numbering that operators of these radio networks know from
// their serial tools, so a number in a message means the same thing everywhere.
namespace ErrorCode {
constexpr int Overflow = 6;              // a number too large for its target
constexpr int TypeMismatch = 13;         // a text that is not a number or truth value
constexpr int FileAccess = 75;           // an output file could not be written
constexpr int InvalidPropertyValue = 380; // a value a component or control refuses
constexpr int PortOperationWhileOpen = 8000; // changing what may only change while closed
constexpr int InvalidPortNumber = 8002;  // port number outside what the station maps
constexpr int PortAlreadyOpen = 8005;
constexpr int PortOpenFailed = 8010;     // the device exists but could not be opened as a port
constexpr int PortNotOpen = 8012;
constexpr int DeviceNotAvailable = 8015; // no such device, no permission, or in use
constexpr int PortWriteFailed = 8020;
constexpr int NetworkFailure = 10000;    // the UDP socket could not send or resolve
} // namespace ErrorCode

struct Failure
{
    int code = 0;
    QString description;

    friend bool operator==(const Failure&, const Failure&) = default;
};

using MaybeFailure = std::optional<Failure>;

inline MaybeFailure fail(int code, QString description)
{
    return Failure{code, std::move(description)};
}

// The value of a step that can fail: either a T or a Failure.
template <typename T>
class [[nodiscard]] Result
{
public:
    Result(T value) : m_value(std::move(value)) {}
    Result(Failure failure) : m_failure(std::move(failure)) {}

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }

    const T& value() const { return *m_value; }
    T valueOr(T fallback) const { return m_value ? *m_value : std::move(fallback); }
    const std::optional<T>& optional() const { return m_value; }

    const Failure& failure() const { return *m_failure; }
    MaybeFailure error() const { return m_failure; }

private:
    std::optional<T> m_value;
    MaybeFailure m_failure;
};

// The current error condition of a handler in continue-on-failure mode.
class LastError
{
public:
    void clear() { m_failure.reset(); }

    // Records the failure of a step, if it failed; a success leaves an earlier failure in place.
    void keep(const MaybeFailure& failure)
    {
        if (failure)
            m_failure = failure;
    }

    // Records the failure of a step that yields a value and hands the value on.
    template <typename T>
    std::optional<T> keep(const Result<T>& result)
    {
        if (!result.ok())
            m_failure = result.failure();
        return result.optional();
    }

    bool isSet() const { return m_failure.has_value(); }
    int number() const { return m_failure ? m_failure->code : 0; }
    QString description() const { return m_failure ? m_failure->description : QString(); }
    const MaybeFailure& failure() const { return m_failure; }

private:
    MaybeFailure m_failure;
};
