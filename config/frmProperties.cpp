/*
 * Fills the dialog from the serial component and turns the operator's choices back into component
 * calls. The constructor only builds the controls; Form_Load must run before the dialog is shown,
 * because it fills the lists and selects the current values. Clicks on the flow and echo options
 * go into PendingFlow and PendingEcho, while the lists themselves hold the other choices until OK.
 * cmdOK_Click then applies everything step by step, stopping at the first failing test, and stores
 * the result through SavePortSettings.
 */
#include "config/frmProperties.h"

#include "serial/LineSettings.h"
#include "config/PortSettings.h"
#include "ui/Twips.h"
#include "ui/WindowCentring.h"

#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTextDocument>

namespace {

// The entries are compared as exact text with the fields of the settings text, and the chosen
// entry goes back into that text, so they must keep the spelling used there.
const QStringList kDataBits = {"4", "5", "6", "7", "8"};
// OK sends just the first letter of the chosen entry, so the first letters must stay distinct.
const QStringList kParities = {"Even", "Odd", "None", "Mark", "Space"};
const QStringList kStopBits = {"1", "1.5", "2"};
constexpr int kListedPorts = 16;

// cmdOK_Click gets the number back by skipping three characters, so "Com12" gives 12. A prefix of
// another length would break that.
QString portEntry(int port)
{
    return QStringLiteral("Com%1").arg(port);
}

// Tool tips guess whether a text is markup. A device path comes from the settings file and is
// shown as typed: one that looks like markup goes in escaped.
QString plainToolTip(const QString& text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap) : text;
}

// The dialog's own picture: a nine-pin serial plug.
QIcon propertiesIcon()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPolygonF shell({{3, 9}, {29, 9}, {25, 23}, {7, 23}});
    painter.setPen(QPen(QColor(20, 40, 90), 1.5));
    painter.setBrush(QColor(70, 110, 190));
    painter.drawPolygon(shell);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(235, 235, 210));
    // Five pins stand at x = 8 to 24 in steps of 4; the four below start at 10, which puts them
    // midway between the upper ones.
    for (int pin = 0; pin < 5; ++pin)
        painter.drawEllipse(QPointF(8 + pin * 4, 13.5), 1.4, 1.4);
    for (int pin = 0; pin < 4; ++pin)
        painter.drawEllipse(QPointF(10 + pin * 4, 18.5), 1.4, 1.4);
    return QIcon(pixmap);
}

} // namespace

// The comparison is exact, so "n" gives "None" while "N" or an empty field gives the empty text,
// which leaves the parity list without a choice.
QString ParityEntryFor(const QString& letter)
{
    static const std::pair<QString, QString> entryOf[] = {
        {"e", "Even"}, {"m", "Mark"}, {"n", "None"}, {"o", "Odd"}, {"s", "Space"}};
    for (const auto& [initial, entry] : entryOf) {
        if (letter == initial)
            return entry;
    }
    return {};
}

frmProperties::frmProperties(Context context, QWidget* parent)
    : QDialog(parent), m_context(std::move(context))
{
    setWindowTitle(QStringLiteral("CommPort Properties"));
    // CustomizeWindowHint switches off the default title bar decorations, so the window gets just
    // the ones named here.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setWindowIcon(propertiesIcon());
    setModal(true);
    setFixedSize(TwipsSize(*this, 6012, 4260));
    // The tab order links the controls by their pointers, so they must exist first.
    buildControls();
    applyTabOrder();
}

void frmProperties::buildControls()
{
    tabSettings = new QTabWidget(this);
    tabSettings->setGeometry(TwipsRect(*this, 90, 105, 5820, 4065));
    tabPage = new QWidget;
    tabSettings->addTab(tabPage, QStringLiteral("Properties"));

    fraSettings = new QFrame(tabPage);
    fraSettings->setFrameShape(QFrame::NoFrame);
    fraSettings->resize(TwipsSize(*this, 5445, 3495));

    // Positions are in twips and relative to the widget's parent: controls inside a group box
    // count from that box, not from the dialog.
    const auto place = [this](QWidget* widget, int left, int top, int width, int height) {
        widget->setGeometry(TwipsRect(*this, left, top, width, height));
    };
    const auto label = [&](QWidget* parent, const QString& text, int l, int t, int w, int h) {
        place(new QLabel(text, parent), l, t, w, h);
    };
    const auto list = [&](QWidget* parent, int l, int t, int w, int h) {
        auto* combo = new QComboBox(parent);
        combo->setEditable(false);
        place(combo, l, t, w, h);
        return combo;
    };
    // Radio buttons exclude each other among siblings of one parent. A separate group box for echo
    // and for flow control keeps the two choices independent.
    const auto frame = [&](const QString& title, int l, int t, int w, int h) {
        auto* group = new QGroupBox(title, fraSettings);
        place(group, l, t, w, h);
        return group;
    };
    const auto option = [&](QWidget* parent, const QString& text, int l, int t, int w, int h) {
        auto* button = new QRadioButton(text, parent);
        place(button, l, t, w, h);
        // An option group is one tab stop, at its chosen option; the arrow keys move within it.
        button->setFocusPolicy(Qt::ClickFocus);
        connect(button, &QRadioButton::toggled, button, [button](bool on) {
            button->setFocusPolicy(on ? Qt::StrongFocus : Qt::ClickFocus);
        });
        return button;
    };

    label(fraSettings, QStringLiteral("Port:"), 330, 180, 495, 315);
    cboPort = list(fraSettings, 900, 150, 1425, 315);
    // The closed list shows where the chosen port leads, as each entry of the open list does.
    connect(cboPort, &QComboBox::currentIndexChanged, cboPort, [this](int index) {
        cboPort->setToolTip(index < 0 ? QString()
                                      : cboPort->itemData(index, Qt::ToolTipRole).toString());
    });

    Frame1 = frame(QStringLiteral("Maximum Speed"), 180, 630, 2340, 870);
    cboSpeed = list(Frame1, 375, 330, 1695, 315);

    fraConnection = frame(QStringLiteral("Connection Preferences"), 180, 1635, 2325, 1770);
    label(fraConnection, QStringLiteral("Data Bits:"), 180, 375, 825, 285);
    cboDataBits = list(fraConnection, 1050, 330, 1140, 315);
    label(fraConnection, QStringLiteral("Parity:"), 180, 855, 615, 285);
    cboParity = list(fraConnection, 1050, 810, 1140, 315);
    label(fraConnection, QStringLiteral("Stop Bits:"), 180, 1320, 885, 285);
    cboStopBits = list(fraConnection, 1050, 1260, 1140, 315);

    Frame7 = frame(QStringLiteral("&Echo"), 2595, 630, 1590, 870);
    optEcho[0] = option(Frame7, QStringLiteral("Off"), 135, 360, 615, 315);
    optEcho[1] = option(Frame7, QStringLiteral("On"), 795, 420, 555, 195);

    Frame5 = frame(QStringLiteral("&Flow Control"), 2595, 1635, 1620, 1770);
    optFlow[0] = option(Frame5, QStringLiteral("None"), 180, 345, 855, 255);
    optFlow[1] = option(Frame5, QStringLiteral("Xon/Xoff"), 180, 645, 1095, 255);
    optFlow[2] = option(Frame5, QStringLiteral("RTS"), 180, 945, 735, 255);
    optFlow[3] = option(Frame5, QStringLiteral("Xon/RTS"), 180, 1245, 1155, 255);
    // clicked is sent for operator clicks but not for setChecked, which is why selectFlow and
    // selectEcho call the handlers themselves.
    for (int i = 0; i < 4; ++i)
        connect(optFlow[i], &QRadioButton::clicked, this, [this, i] { optFlow_Click(i); });
    for (int i = 0; i < 2; ++i)
        connect(optEcho[i], &QRadioButton::clicked, this, [this, i] { optEcho_Click(i); });

    cmdOK = new QPushButton(QStringLiteral("OK"), fraSettings);
    place(cmdOK, 4335, 705, 1080, 300);
    cmdOK->setDefault(true);
    connect(cmdOK, &QPushButton::clicked, this, &frmProperties::cmdOK_Click);

    cmdCancel = new QPushButton(QStringLiteral("Cancel"), fraSettings);
    place(cmdCancel, 4335, 1065, 1080, 300);
    connect(cmdCancel, &QPushButton::clicked, this, &frmProperties::cmdCancel_Click);
}

void frmProperties::applyTabOrder()
{
    QWidget* const order[] = {tabSettings, optFlow[0],  optFlow[1], optFlow[2], optFlow[3],
                              optEcho[0],  optEcho[1],  cmdOK,      cboPort,    cboDataBits,
                              cboParity,   cboStopBits, cboSpeed,   cmdCancel};
    // Each call puts the second widget right after the first, so the pairs must be linked from
    // front to back to form one chain.
    for (size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

void frmProperties::keyPressEvent(QKeyEvent* event)
{
    // QDialog would answer this key with reject(). Accepting the event and returning keeps the
    // dialog open; other keys take the normal path.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Run this once the dialog is built and before it is shown; until then the lists are empty and no
// option is chosen.
void frmProperties::Form_Load()
{
    CentreOnScreen(*this);

    fraSettings->move(0, 0);
    fraSettings->raise();

    LoadPropertySettings();
}

void frmProperties::fillPortList()
{
    for (int port = 1; port <= kListedPorts; ++port) {
        cboPort->addItem(portEntry(port));
        cboPort->setItemData(cboPort->count() - 1, plainToolTip(m_context.comm.devicePath(port)),
                             Qt::ToolTipRole);
    }
}

// Selects the entry with exactly this text. Without a match the index is -1, which also removes
// the choice a combo box makes by itself when its first entry is added. With addWhenMissing, port
// 20 appears as an extra "Com20" at the end.
void frmProperties::selectEntry(QComboBox* list, const QString& text, bool addWhenMissing)
{
    int index = list->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A value stored outside the station (a port beyond Com16, an unlisted speed) is shown as an
    // extra entry, so that OK keeps it instead of refusing an empty choice.
    if (index < 0 && addWhenMissing && !text.isEmpty()) {
        list->addItem(text);
        index = list->count() - 1;
    }
    list->setCurrentIndex(index);
}

void frmProperties::LoadPropertySettings()
{
    // Emptying the lists first lets this method run again without doubling entries or keeping an
    // extra one from the last run.
    for (QComboBox* list : {cboPort, cboSpeed, cboDataBits, cboParity, cboStopBits})
        list->clear();
    fillPortList();
    // The speeds the line settings accept first, in their order (LineSettings.h).
    for (int speed : DialogSpeeds())
        cboSpeed->addItem(QString::number(speed));
    cboDataBits->addItems(kDataBits);
    cboParity->addItems(kParities);
    cboStopBits->addItems(kStopBits);

    // For "9600,n,8,1" the fields are 9600, n, 8 and 1. The speed may be added to its list, but
    // parity, data bits and stop bits that match no entry leave their lists without a choice.
    const SettingsFields fields = SplitSettingsText(m_context.comm.Settings());
    selectEntry(cboSpeed, fields.speed, true);

    selectEntry(cboParity, ParityEntryFor(fields.parity), false);

    selectEntry(cboDataBits, fields.dataBits, false);
    selectEntry(cboStopBits, fields.stopBits, false);

    const int port = m_context.comm.CommPort();
    selectEntry(cboPort, portEntry(port), true);
    // A port outside 1 to 16 was just appended by selectEntry, so its entry is the last one and
    // still lacks a tool tip.
    if (port > kListedPorts || port < 1)
        cboPort->setItemData(cboPort->count() - 1, plainToolTip(m_context.comm.devicePath(port)),
                             Qt::ToolTipRole);
    // The change signal is not enough here: it fires before a new entry has its tool tip, and not
    // at all when the index stays the same, as for Com1, which is current as soon as it is added.
    cboPort->setToolTip(cboPort->currentData(Qt::ToolTipRole).toString());

    selectFlow(m_context.comm.Handshaking());
    selectEcho(m_context.echoSetting ? 1 : 0);
}

// The index is the component's handshaking value itself. One outside 0 to 3 checks no option and
// leaves PendingFlow as it was.
void frmProperties::selectFlow(int index)
{
    if (index < 0 || index >= int(std::size(optFlow)))
        return;
    optFlow[index]->setChecked(true);
    optFlow_Click(index);
}

// The index is not checked and must be 0 for off or 1 for on.
void frmProperties::selectEcho(int index)
{
    optEcho[index]->setChecked(true);
    optEcho_Click(index);
}

// Only notes the choice. The component is not touched until OK, so Cancel has nothing to undo.
void frmProperties::optFlow_Click(int index)
{
    PendingFlow = qint16(index);
}

void frmProperties::optEcho_Click(int index)
{
    PendingEcho = index == 1;
}

void frmProperties::cmdOK_Click()
{
    MSComm& comm = m_context.comm;
    // A new LastError for this press, so a failure from an earlier attempt cannot stop this one.
    LastError lastError;
    const auto showAndStay = [&] { m_context.prompts.warn(lastError.description()); };
    if (m_context.okPressed)
        m_context.okPressed();

    // echoSetting refers to the caller's variable, so the new value counts at once and stays even
    // if a later step fails.
    m_context.echoSetting = PendingEcho;

    const qint16 oldPort = comm.CommPort();
    // Stays 0 when no entry is chosen; the component then decides about that number.
    qint16 newPort = 0;
    if (cboPort->currentIndex() >= 0)
        newPort = qint16(cboPort->currentText().mid(3).toInt());

    // With an unchanged number the whole block is skipped, so an open port is not closed and
    // reopened for a change of speed or flow control.
    if (newPort != oldPort) {
        bool wasOpen = false;
        if (comm.PortOpen()) {
            lastError.keep(comm.setPortOpen(false));
            wasOpen = true;
        }
        lastError.keep(comm.setCommPort(newPort));
        // A failed close is still held in lastError, so reopening needs both the close and the new
        // number to have succeeded.
        if (!lastError.isSet() && wasOpen)
            lastError.keep(comm.setPortOpen(true));
        // Whenever the port was closed here, the check mark follows what the port is now, also
        // when the new number was refused and the port stays closed.
        if (wasOpen && m_context.setOpenCheckMark)
            m_context.setOpenCheckMark(comm.PortOpen());
        if (lastError.isSet()) {
            showAndStay();
            // With the old number back in the component, pressing OK again with the same choice is
            // once more treated as a port change.
            comm.setCommPort(oldPort);
            return;
        }
    }

    // "None" gives N, so the text built below reads for example "9600,N,8,1". A list without a
    // choice leaves its place between the commas empty.
    const QString parity =
        cboParity->currentIndex() >= 0 ? cboParity->currentText().left(1) : QString();
    const QString settings = cboSpeed->currentText().trimmed() + QLatin1Char(',') + parity +
                             QLatin1Char(',') + cboDataBits->currentText().trimmed() +
                             QLatin1Char(',') + cboStopBits->currentText().trimmed();
    lastError.keep(comm.setSettings(settings));
    if (lastError.isSet()) {
        showAndStay();
        return;
    }

    lastError.keep(comm.setHandshaking(PendingFlow));
    if (lastError.isSet()) {
        showAndStay();
        return;
    }

    // Stores what the component reports now, not the text built above. A failed write does not
    // keep the dialog open.
    SavePortSettings(m_context.store, comm, m_context.echoSetting);
    accept();
}

void frmProperties::cmdCancel_Click()
{
    reject();
}
