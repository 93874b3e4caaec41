#pragma once
// The "UDP redirect settings" dialog: shows the forwarding target and lets the operator change it.

#include "OperatorPrompts.h"
#include "RdctSocket.h"

#include <QDialog>

class QLineEdit;
class QPushButton;

class frmRdctSock : public QDialog
{
    Q_OBJECT
public:
    frmRdctSock(RdctSocket& socket, OperatorPrompts& prompts, QWidget* parent = nullptr);

    QLineEdit* txtHost = nullptr;
    QLineEdit* txtPort = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

    void Form_Load();
    void btnOk_Click();
    void btnCancel_Click();

private:
    RdctSocket& m_socket;
    OperatorPrompts& m_prompts;
};
