#pragma once
// Placeholder of the spool's interface while the spool itself is built elsewhere.

#include "common/Failure.h"
#include "fleet/store/Store.h"

namespace fleet {

class Spool
{
public:
    bool isEmpty() const { return true; }
    qsizetype recordCount() const { return 0; }
    qint64 droppedCount() const { return 0; }
    QString folder() const { return {}; }
    QList<StoredRecord> takeBatch(qsizetype) { return {}; }
    MaybeFailure commitTaken() { return std::nullopt; }
    void rewindTaken() {}
    MaybeFailure append(const QList<StoredRecord>&) { return std::nullopt; }
};

} // namespace fleet
