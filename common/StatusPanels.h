#pragma once
// The three texts of the main window's status bar, addressed by key: "Status", "Settings" and
// "ConnectTime". A panel's text is always replaced whole.

#include <QString>

inline const QString kPanelStatus = QStringLiteral("Status");
inline const QString kPanelSettings = QStringLiteral("Settings");
inline const QString kPanelConnectTime = QStringLiteral("ConnectTime");

class StatusPanels
{
public:
    virtual ~StatusPanels() = default;
    virtual void setPanelText(const QString& key, const QString& text) = 0;
    virtual QString panelText(const QString& key) const = 0;
};
