/*
 * Tracks open viewers from oldest to newest and reacts to their window events. Add appends a
 * viewer, watches it through an event filter and posts a delayed Restack. Closing or destroying a
 * viewer takes it out, and closing the active one passes activation to the oldest left.
 */
#include "TViewerStack.h"

#include "Unit2.h"

#include <QEvent>
#include <QTimer>

#include <algorithm>

TViewerStack::TViewerStack(QObject* Parent) : QObject(Parent) {}

void TViewerStack::Add(TMForm* Viewer)
{
    FOpen.emplace_back(Viewer);
    Viewer->installEventFilter(this);
    connect(Viewer, &QObject::destroyed, this, [this](QObject* Gone) { Remove(Gone); });
    PostRestack();
}

TMForm* TViewerStack::Oldest() const
{
    // The cast gives null for a viewer that is gone or partly destroyed, and the search goes on to
    // the next.
    for (const QPointer<QObject>& Open : FOpen)
        if (auto* Viewer = qobject_cast<TMForm*>(Open.data()))
            return Viewer;
    return nullptr;
}

TMForm* TViewerStack::OldestFrom(const QString& From) const
{
    for (const QPointer<QObject>& Open : FOpen)
        if (auto* Viewer = qobject_cast<TMForm*>(Open.data()); Viewer && Viewer->From->Value() == From)
            return Viewer;
    return nullptr;
}

void TViewerStack::Activate(TMForm* Viewer)
{
    Viewer->raise();
    Viewer->activateWindow();
}

bool TViewerStack::ActivateOldest()
{
    TMForm* Viewer = Oldest();
    if (!Viewer)
        return false;
    Activate(Viewer);
    return true;
}

bool TViewerStack::eventFilter(QObject* Watched, QEvent* Event)
{
    // Null while the viewer is being destroyed (its QWidget part still
    // gets events then).
    auto* Viewer = qobject_cast<TMForm*>(Watched);
    if (!Viewer)
        return false;
    if (Event->type() == QEvent::WindowActivate) {
        if (OnRead)
            OnRead(Viewer);
    } else if (Event->type() == QEvent::Close) {
        const bool WasActive = Viewer->isActiveWindow();
        // The active state is read first, and the viewer leaves the stack before OnRead runs, so
        // neither OnRead nor ActivateOldest finds it there.
        Remove(Viewer);
        if (OnRead)
            OnRead(Viewer);
        if (WasActive)
            // After the window system has handed the activation elsewhere.
            QTimer::singleShot(0, this, [this] { ActivateOldest(); });
    }
    return false;
}

void TViewerStack::Remove(QObject* Viewer)
{
    // Compares addresses only, as Viewer may be partly destroyed; entries already null go as well.
    std::erase_if(FOpen, [Viewer](const QPointer<QObject>& Open) { return !Open || Open.data() == Viewer; });
}

void TViewerStack::PostRestack()
{
    if (FRestackPosted)
        return;
    // The delay runs from the first viewer: three added within 50 ms share one Restack.
    FRestackPosted = true;
    QTimer::singleShot(RestackDelay, this, [this] {
        FRestackPosted = false;
        Restack();
    });
}

void TViewerStack::Restack()
{
    // Newest first, so that the oldest is raised last and lies on top.
    for (auto Open = FOpen.rbegin(); Open != FOpen.rend(); ++Open)
        if (auto* Viewer = qobject_cast<TMForm*>(Open->data()); Viewer && Viewer->isVisible())
            Viewer->raise();
}
