/*
 * Passes a name to Qt's asynchronous resolver and turns its result into either addresses or an
 * error text for the answer callback.
 */
#include "redirect/HostLookup.h"

#include <QHostInfo>

void SystemHostLookup::lookUp(const QString& name, QObject* context, Answer answer)
{
    QHostInfo::lookupHost(name, context, [answer = std::move(answer)](const QHostInfo& info) {
        HostAddresses found;
        if (info.error() == QHostInfo::NoError)
            found.addresses = info.addresses();
        else
            found.errorString = info.errorString();
        answer(found);
    });
}
