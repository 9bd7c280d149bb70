// TViewerStack: the open message viewers, in the order their messages
// arrived, and how they lie on screen.
//
// - The oldest open viewer is on top, the others below it in arrival order;
//   a viewer that opens goes behind the ones already open. The stack is put
//   in order RestackDelay after a viewer opens, once for all that open
//   meanwhile, so a burst costs one pass (a raise per open viewer).
// - When the active viewer closes, the next oldest is activated, so that
//   closing one viewer after another (Escape, Escape ...) reads a burst
//   oldest first.
// The stack does not own the viewers; a viewer leaves it when destroyed.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>

class TMForm;

class TViewerStack : public QObject {
    Q_OBJECT

public:
    static constexpr int RestackDelay = 50; // milliseconds

    explicit TViewerStack(QObject* Parent = nullptr);

    // Takes Viewer in as the newest; it is shown by the caller.
    void Add(TMForm* Viewer);
    std::size_t Count() const { return FOpen.size(); }
    // The oldest open viewer (null when none), the oldest whose message is
    // from the address From.
    TMForm* Oldest() const;
    TMForm* OldestFrom(const QString& From) const;
    // Brings the oldest open viewer to the front and gives it the keyboard;
    // false when none is open.
    bool ActivateOldest();
    // Brings Viewer to the front and gives it the keyboard.
    static void Activate(TMForm* Viewer);

    // Raised when the user activates a viewer, and when a viewer closes
    // (before it is destroyed): the message has been read.
    std::function<void(TMForm* Viewer)> OnRead;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void Restack();
    void PostRestack();
    void Remove(QObject* Viewer);

    // Oldest first. Held as QObject: a viewer being destroyed is no TMForm
    // any more, but still leaves the stack then.
    std::deque<QPointer<QObject>> FOpen;
    bool FRestackPosted = false;
};
