#include "frmRdctSock.h"

// Placeholder: the real dialog replaces this.
frmRdctSock::frmRdctSock(RdctSocket& socket, OperatorPrompts& prompts, QWidget* parent)
    : QDialog(parent), m_socket(socket), m_prompts(prompts)
{
}
void frmRdctSock::Form_Load() {}
void frmRdctSock::btnOk_Click() { accept(); }
void frmRdctSock::btnCancel_Click() { reject(); }
