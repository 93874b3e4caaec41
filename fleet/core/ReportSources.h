#pragma once
// Report lines from many senders, each read with its own parse state.
//
// The station's parser keeps a field's previous value when the field fails to convert. Here that
// state is kept per sender and vehicle, so one vehicle's or one station's values never leak into
// another's. A line whose vehicle number does not convert (no digits, out of range) is refused:
// keeping the previous number would file the report under some other vehicle.
//
// Nobody authenticates a datagram, so what it can make us keep is bounded: lines are cut at the
// station's own line limit (32,767 characters; counted), the parse state holds only the numeric
// fields (the texts never fall back to a previous value), and at most a set number of (sender,
// vehicle) states are kept, the least recently heard forgotten first. A forgotten state only means
// that a field failing to convert in that vehicle's next report reads as zero, as for a vehicle
// never heard.

#include "receive/ReceivePath.h"
#include "fleet/core/Position.h"

#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <optional>

namespace fleet {

class ReportSources
{
public:
    static constexpr qsizetype kMaxLineLength = 32'767;
    static constexpr qsizetype kDefaultMaxStates = 100'000;

    explicit ReportSources(qsizetype maxStates = kDefaultMaxStates)
        : m_maxStates(std::max<qsizetype>(2, maxStates))
    {
    }

    // The report in a datagram from sender, or nothing when it is not one. The position has no
    // arrival, day or station yet; raw holds the datagram (cut at the line limit).
    std::optional<Position> parse(const QString& sender, QByteArrayView datagram);

    qsizetype stateCount() const { return m_current.size() + m_previous.size(); }
    // Datagrams cut at the line limit.
    qint64 cutCount() const { return m_cut; }
    // Lines with six bars whose vehicle number does not convert.
    qint64 badVehicleCount() const { return m_badVehicle; }

private:
    struct Key
    {
        QString sender;
        int vehicle;
        friend bool operator==(const Key&, const Key&) = default;
        friend size_t qHash(const Key& k, size_t seed = 0) noexcept
        {
            return qHashMulti(seed, k.sender, k.vehicle);
        }
    };
    PositionReport& stateOf(const QString& sender, int vehicle);

    // Two generations: states heard lately, and those of the generation before, which are
    // forgotten together once the lately heard fill half the bound.
    QHash<Key, PositionReport> m_current;
    QHash<Key, PositionReport> m_previous;
    qsizetype m_maxStates;
    qint64 m_cut = 0;
    qint64 m_badVehicle = 0;
};

} // namespace fleet
