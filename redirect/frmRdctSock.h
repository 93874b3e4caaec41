#pragma once
// The "UDP redirect settings" dialog: shows the forwarding target and lets the operator change it.
//
// Each opening shows the socket's current host and port. OK sets both only when both are
// acceptable: a port text that is not a whole number from 1 to 65535, or a host the socket refuses,
// is explained in a warning and the dialog stays open with the target unchanged. Cancel and the
// close box change nothing. Neither button is a default or cancel button: Enter in a field and Esc
// press nothing.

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

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    RdctSocket& m_socket;
    OperatorPrompts& m_prompts;
};
