#include "redirect/frmRdctSock.h"

#include "common/Convert.h"
#include "ui/Twips.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

namespace {

// Client area and controls in twips: left, top, width, height.
constexpr QSize kClientSize(3060, 2112);
constexpr QRect kHostLabel(360, 360, 495, 255);
constexpr QRect kHostField(960, 360, 1695, 285);
constexpr QRect kPortLabel(360, 840, 375, 255);
constexpr QRect kPortField(960, 840, 1215, 285);
constexpr QRect kCancelButton(360, 1440, 975, 375);
constexpr QRect kOkButton(1680, 1440, 975, 375);

// A label drawn for a narrower font would cut its text ("Port" without its colon with the usual
// Linux fonts): it widens to fit its text, but never into the field to its right.
void placeLabel(QLabel& label, const QRect& twips, const QRect& fieldTwips, const QWidget& dialog)
{
    QRect place = TwipsRect(dialog, twips);
    const int room = TwipsRect(dialog, fieldTwips).left() - place.left();
    const int needed = label.fontMetrics().horizontalAdvance(label.text()) + 2 * label.margin();
    place.setWidth(std::min(std::max(place.width(), needed), room));
    label.setGeometry(place);
}

} // namespace

frmRdctSock::frmRdctSock(RdctSocket& socket, OperatorPrompts& prompts, QWidget* parent,
                         HostLookup* lookup)
    : QDialog(parent), m_socket(socket), m_prompts(prompts), m_lookup(lookup)
{
    if (!m_lookup) {
        m_systemLookup = std::make_unique<SystemHostLookup>();
        m_lookup = m_systemLookup.get();
    }

    setWindowTitle(QStringLiteral("UDP redirect settings"));
    // A sizable frame with a close box only: no minimise, maximise or help button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    resize(TwipsSize(*this, kClientSize));

    // Fixed places, no layout: resizing the dialog leaves the controls where they are.
    auto* hostLabel = new QLabel(QStringLiteral("Host:"), this);
    placeLabel(*hostLabel, kHostLabel, kHostField, *this);
    txtHost = new QLineEdit(QStringLiteral("127.0.0.1"), this);
    txtHost->setObjectName(QStringLiteral("txtHost"));
    txtHost->setGeometry(TwipsRect(*this, kHostField));

    auto* portLabel = new QLabel(QStringLiteral("Port:"), this);
    placeLabel(*portLabel, kPortLabel, kPortField, *this);
    txtPort = new QLineEdit(QStringLiteral("3600"), this);
    txtPort->setObjectName(QStringLiteral("txtPort"));
    txtPort->setGeometry(TwipsRect(*this, kPortField));

    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(TwipsRect(*this, kCancelButton));
    btnOk = new QPushButton(QStringLiteral("OK"), this);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnOk->setGeometry(TwipsRect(*this, kOkButton));

    // Inside a QDialog a push button is auto-default unless told otherwise, and the dialog would
    // then press it on Enter.
    for (QPushButton* button : {btnOk, btnCancel}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }

    setTabOrder(btnOk, txtHost);
    setTabOrder(txtHost, txtPort);
    setTabOrder(txtPort, btnCancel);

    connect(btnOk, &QPushButton::clicked, this, &frmRdctSock::btnOk_Click);
    connect(btnCancel, &QPushButton::clicked, this, &frmRdctSock::btnCancel_Click);

    Form_Load();
}

void frmRdctSock::Form_Load()
{
    ++m_okCount;
    txtHost->setText(m_socket.RemoteHost());
    txtPort->setText(QString::number(m_socket.RemotePort()));
    btnOk->setFocus();
}

void frmRdctSock::btnOk_Click()
{
    const QString host = txtHost->text();
    const QString portText = txtPort->text();

    // Everything is checked before anything is changed, so a refusal leaves the old target whole.
    const Result<qint32> port = StrictInt32(portText);
    if (!port) {
        const QString reason = port.failure().code == ErrorCode::Overflow
                                   ? QStringLiteral("is too large")
                                   : QStringLiteral("is not a number");
        m_prompts.warn(QStringLiteral("The port \"%1\" %2. Enter a port number from 1 to 65535.")
                           .arg(portText, reason));
        return;
    }
    if (MaybeFailure failure = RdctSocket::checkRemotePort(port.value())) {
        m_prompts.warn(failure->description);
        return;
    }

    const quint64 thisOk = ++m_okCount;
    if (host.trimmed().isEmpty() || RdctSocket::IsAddress(host)) {
        applyTarget(host, {}, port.value());
        return;
    }
    m_lookup->lookUp(host, this, [this, thisOk, host, port = port.value()](const HostAddresses& a) {
        if (thisOk == m_okCount)
            applyTarget(host, a, port);
    });
}

void frmRdctSock::applyTarget(const QString& host, const HostAddresses& lookedUp, qint32 port)
{
    if (MaybeFailure failure = m_socket.setRemoteHost(host, lookedUp)) {
        m_prompts.warn(failure->description);
        return;
    }
    m_socket.setRemotePort(port); // checked before the host, so it takes it
    accept();
}

void frmRdctSock::done(int result)
{
    ++m_okCount;
    QDialog::done(result);
}

void frmRdctSock::btnCancel_Click()
{
    reject();
}

void frmRdctSock::showEvent(QShowEvent* event)
{
    // Every opening shows the current target; a window system's re-show (after minimising the
    // main window, say) keeps what the operator has typed.
    if (!event->spontaneous())
        Form_Load();
    QDialog::showEvent(event);
}

void frmRdctSock::keyPressEvent(QKeyEvent* event)
{
    // QDialog presses its default button on Enter and rejects on Esc; this dialog has neither.
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    QDialog::keyPressEvent(event);
}
