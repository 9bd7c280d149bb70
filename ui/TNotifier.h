// TNotifier: desktop notifications of arrived messages, over the
// freedesktop notification interface (org.freedesktop.Notifications on the
// session bus).
//
// - One notification per sender, updated in place (replaces_id) for that
//   sender's next messages; a summary notification ("N messages") has a
//   place of its own.
// - Summary: the sender's nickname (its address when it has none) and the
//   subject, "Alice: Hello"; body: the start of the text (BodyChars
//   characters); app_name "Voxlin", the hints desktop-entry "voxlin" and
//   category "im.received". Every value shows as one line, with the marks
//   and the isolation of the windows' labels, cut at LabelChars.
// - When the notification service offers actions, the default action (a
//   click) raises OnActivate with the sender's address.
// - Read closes the sender's notification.
// Every call is asynchronous: the window never waits for the bus. Without
// a session bus or a notification service, nothing is shown and nothing
// fails. The environment variable VOXLIN_NOTIFICATIONS=off (or 0, no,
// false) turns the notifications off.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>

class TNotifier : public QObject {
    Q_OBJECT

public:
    static constexpr int BodyChars = 200;
    static constexpr int LabelChars = 200;
    static constexpr const char* AppName = "Voxlin";
    static constexpr const char* DesktopEntry = "voxlin";
    static constexpr const char* Category = "im.received";
    static constexpr const char* SwitchVariable = "VOXLIN_NOTIFICATIONS";

    explicit TNotifier(QObject* Parent = nullptr);

    // Whether notifications are on (the switch) and a session bus is there.
    bool Enabled() const { return FEnabled; }
    // Shows or updates From's notification.
    void Notify(const QString& From, const QString& NickName, const QString& Subject, const QString& Text);
    // Shows or updates the summary notification: Count messages arrived.
    void NotifyCount(std::size_t Count);
    // The user has read From's messages: its notification closes.
    void Read(const QString& From);

    // The default action of From's notification was invoked.
    std::function<void(const QString& From)> OnActivate;

private slots:
    void ActionInvoked(uint Id, const QString& Action);
    void NotificationClosed(uint Id, uint Reason);

private:
    // One sender's notification. A Notify call is under way while Pending;
    // what comes meanwhile waits in Next and goes once its id is known.
    struct TShown {
        uint Id = 0;
        bool Pending = false;
        bool HasNext = false;
        bool CloseWanted = false;
        QString Summary, Body;
    };
    void Send(const QString& Key, TShown& Shown);
    void Close(uint Id);

    bool FEnabled = false;
    bool FActions = false;
    bool FMarkup = false;
    std::map<QString, TShown> FShown; // by sender; the summary's key is empty
};
