#include "fleet/core/Log.h"

#include <cstdio>

namespace fleet {

namespace {
std::function<void(const QString&)>& sink()
{
    static std::function<void(const QString&)> s;
    return s;
}
} // namespace

void logLine(const QString& line)
{
    if (sink()) {
        sink()(line);
        return;
    }
    const QByteArray bytes = QStringLiteral("ombrel-fleet: %1\n").arg(line).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void setLogSink(std::function<void(const QString&)> s)
{
    sink() = std::move(s);
}

} // namespace fleet
