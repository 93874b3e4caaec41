#pragma once
// The "UDP redirect settings" dialog: shows the forwarding target and lets the operator change it.
//
// Each opening shows the socket's current host and port. OK sets both only when both are
// acceptable: a port text that is not a whole number from 1 to 65535, or a host the socket refuses,
// is explained in a warning and the dialog stays open with the target unchanged. Cancel and the
// close box change nothing. Neither button is a default or cancel button: Enter in a field and Esc
// press nothing.
//
// A host name is looked up without waiting (HostLookup.h): OK returns at once and the dialog stays
// open and usable until the answer comes, then sets the target and closes, or warns and stays.
// Cancel or the close box meanwhile change nothing, and a late answer is then ignored; so is the
// answer to an earlier OK once OK has been pressed again.

#include "redirect/HostLookup.h"
#include "common/OperatorPrompts.h"
#include "redirect/RdctSocket.h"

#include <QDialog>

#include <memory>

class QLineEdit;
class QPushButton;

class frmRdctSock : public QDialog
{
    Q_OBJECT
public:
    // lookup: where host names are looked up; the system's resolver when none is given.
    frmRdctSock(RdctSocket& socket, OperatorPrompts& prompts, QWidget* parent = nullptr,
                HostLookup* lookup = nullptr);

    QLineEdit* txtHost = nullptr;
    QLineEdit* txtPort = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

    void Form_Load();
    void btnOk_Click();
    void btnCancel_Click();

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void applyTarget(const QString& host, const HostAddresses& lookedUp, qint32 port);

    RdctSocket& m_socket;
    OperatorPrompts& m_prompts;
    std::unique_ptr<HostLookup> m_systemLookup;
    HostLookup* m_lookup;
    // Which OK an answer belongs to; an answer for an earlier one, or after closing, is stale.
    quint64 m_okCount = 0;
};
