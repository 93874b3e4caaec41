#include "frmProperties.h"

// Placeholder: the real dialog replaces this.
frmProperties::frmProperties(Context context, QWidget* parent) : QDialog(parent), m_context(std::move(context)) {}
void frmProperties::Form_Load() {}
void frmProperties::LoadPropertySettings() {}
void frmProperties::optFlow_Click(int index) { PendingFlow = qint16(index); }
void frmProperties::optEcho_Click(int index) { PendingEcho = index == 1; }
void frmProperties::cmdOK_Click() { accept(); }
void frmProperties::cmdCancel_Click() { reject(); }
