#pragma once
// Centring a top-level window on its screen by its outer frame: title bar, borders and menu bar
// included, as start-up places the main window and the properties dialog places itself. For
// widget code only (QtWidgets), like Twips.h beside it.
//
// A window manager tells the frame only after the window is first shown; until then the frame
// counts as nothing (a window centred by its client size alone stands low by half its title bar).
// So CentreOnScreen centres at once by what is known and, if the frame is not known yet, once more
// when it is.

#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QScreen>
#include <QSize>
#include <QWidget>
#include <QWindow>

// The top left corner that centres an outer size on a screen area: (area - outer) / 2 from the
// area's corner on each axis, a half pixel dropped toward zero. A window larger than the area
// stands out on both sides alike.
inline QPoint CentredTopLeft(const QRect& area, const QSize& outer)
{
    return {area.x() + (area.width() - outer.width()) / 2,
            area.y() + (area.height() - outer.height()) / 2};
}

namespace WindowCentringDetail {

inline QMargins knownFrame(const QWidget& window)
{
    const QWindow* handle = window.windowHandle();
    return handle ? handle->frameMargins() : QMargins();
}

inline void centreBy(QWidget& window, const QMargins& frame)
{
    QScreen* screen = window.screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen)
        window.move(CentredTopLeft(screen->geometry(), window.size().grownBy(frame)));
}

// Centres the window again the first time its frame differs from the one it was centred by. It
// watches the native window: when the frame arrives the widget itself may see no event at all.
class RecentreWhenFrameKnown final : public QObject
{
public:
    RecentreWhenFrameKnown(QWidget& window, const QMargins& used)
        : QObject(&window), m_window(window), m_used(used)
    {
        setObjectName(name());
        window.winId();
        if (QWindow* handle = window.windowHandle())
            handle->installEventFilter(this);
    }

    // Found by name: without a meta-object of its own, findChild cannot tell it by type.
    static QString name() { return QStringLiteral("RecentreWhenFrameKnown"); }
    static bool watches(const QWidget& window)
    {
        return window.findChild<QObject*>(name(), Qt::FindDirectChildrenOnly) != nullptr;
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (watched == m_window.windowHandle() &&
            (type == QEvent::Show || type == QEvent::Expose || type == QEvent::Move ||
             type == QEvent::Resize)) {
            const QMargins frame = knownFrame(m_window);
            if (frame != m_used) {
                watched->removeEventFilter(this);
                deleteLater();
                centreBy(m_window, frame);
            }
        }
        return false;
    }

private:
    QWidget& m_window;
    QMargins m_used;
};

} // namespace WindowCentringDetail

inline void CentreOnScreen(QWidget& window)
{
    using namespace WindowCentringDetail;
    // Some platforms know the frame as soon as the native window exists.
    window.winId();
    const QMargins frame = knownFrame(window);
    centreBy(window, frame);
    if (frame.isNull() && !RecentreWhenFrameKnown::watches(window))
        new RecentreWhenFrameKnown(window, frame);
}
