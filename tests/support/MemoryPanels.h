#pragma once
// Status panels held in memory, for tests of handlers that write the status bar.

#include "common/StatusPanels.h"

#include <QMap>

class MemoryPanels : public StatusPanels
{
public:
    void setPanelText(const QString& key, const QString& text) override
    {
        texts[key] = text;
        ++writes;
    }
    QString panelText(const QString& key) const override { return texts.value(key); }

    QMap<QString, QString> texts;
    int writes = 0;
};
