#pragma once
// The "CommPort Properties" dialog: port, speed, framing, flow control and echo.

#include "MSComm.h"
#include "OperatorPrompts.h"
#include "SettingsStore.h"

#include <QDialog>

#include <functional>

class QComboBox;
class QPushButton;
class QRadioButton;
class QTabBar;
class QFrame;
class QGroupBox;

class frmProperties : public QDialog
{
    Q_OBJECT
public:
    struct Context
    {
        MSComm& comm;
        bool& echoSetting;
        SettingsStore& store;
        OperatorPrompts& prompts;
        std::function<void(bool)> setOpenCheckMark; // the check mark of "Port &Open"
    };

    explicit frmProperties(Context context, QWidget* parent = nullptr);

    void Form_Load();
    void LoadPropertySettings();
    void optFlow_Click(int index);
    void optEcho_Click(int index);
    void cmdOK_Click();
    void cmdCancel_Click();

    qint16 PendingFlow = 0;
    bool PendingEcho = false;

    QComboBox* cboPort = nullptr;
    QComboBox* cboSpeed = nullptr;
    QComboBox* cboDataBits = nullptr;
    QComboBox* cboParity = nullptr;
    QComboBox* cboStopBits = nullptr;
    QRadioButton* optFlow[4] = {};
    QRadioButton* optEcho[2] = {};
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

private:
    Context m_context;
};
