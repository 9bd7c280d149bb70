/*
 * Keeps one desktop notification per key in FShown and talks to the notification service by
 * asynchronous D-Bus calls. Notify and NotifyCount fill an entry and pass it to Send, which lets
 * one call per key run at a time; the reply brings the id that later updates and closes need, and
 * then settles what was asked meanwhile. The service's signals carry just an id, which is matched
 * against the entries. With FEnabled false nothing is sent and FShown stays empty.
 */
#include "TNotifier.h"

#include "Identifiers.h"
#include "TApplication.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace {
const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");

bool SwitchedOff()
{
    // An unset variable reads as empty, which leaves notifications on; " OFF " counts as off.
    const QString Value = qEnvironmentVariable(TNotifier::SwitchVariable).trimmed().toLower();
    return Value == QLatin1String("off") || Value == QLatin1String("0") || Value == QLatin1String("no") ||
           Value == QLatin1String("false");
}

// A value as a label shows it, on one line, cut at Size characters.
QString OneLine(const QString& Value, int Size)
{
    return ShownIdentifier(Value.left(Size));
}
} // namespace

TNotifier::TNotifier(QObject* Parent) : QObject(Parent)
{
    QDBusConnection Bus = QDBusConnection::sessionBus();
    FEnabled = !SwitchedOff() && Bus.isConnected();
    if (!FEnabled)
        return;
    Bus.connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this, SLOT(ActionInvoked(uint, QString)));
    Bus.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                SLOT(NotificationClosed(uint, uint)));
    // The answer comes later from the event loop. Until then FActions is false, so a notification
    // sent earlier offers no click action.
    auto* Watcher = new QDBusPendingCallWatcher(
        Bus.asyncCall(QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("GetCapabilities"))),
        this);
    connect(Watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* Call) {
        const QDBusPendingReply<QStringList> Reply = *Call;
        if (Reply.isValid()) {
            FActions = Reply.value().contains(QStringLiteral("actions"));
            FMarkup = Reply.value().contains(QStringLiteral("body-markup"));
        }
        Call->deleteLater();
    });
}

void TNotifier::Notify(const QString& From, const QString& NickName, const QString& Subject, const QString& Text)
{
    if (!FEnabled)
        return;
    // Finds the sender's entry or creates one; an existing entry keeps its Id, which makes the
    // next call replace the notification on screen.
    TShown& Shown = FShown[From];
    const QString Sender = OneLine(NickName.isEmpty() ? From : NickName, LabelChars);
    Shown.Summary = Subject.isEmpty() ? Sender : Sender + QStringLiteral(": ") + OneLine(Subject, LabelChars);
    Shown.Body = Text.left(BodyChars);
    // A new message cancels a close that Read asked for while a call was under way.
    Shown.CloseWanted = false;
    Send(From, Shown);
}

void TNotifier::NotifyCount(std::size_t Count)
{
    if (!FEnabled || Count == 0)
        return;
    TShown& Shown = FShown[QString()];
    Shown.Summary = Count == 1 ? QStringLiteral("1 message") : QStringLiteral("%1 messages").arg(Count);
    Shown.Body.clear();
    Shown.CloseWanted = false;
    Send(QString(), Shown);
}

void TNotifier::Send(const QString& Key, TShown& Shown)
{
    // The id may not be known yet, and a second call without it would open a second notification.
    // The caller has already overwritten Summary and Body, so three messages during one call lead
    // to one more call, with the last text.
    if (Shown.Pending) {
        Shown.HasNext = true;
        return;
    }
    Shown.Pending = true;
    Shown.HasNext = false;
    QString Body = Shown.Body;
    // A service that reads markup would take a less-than sign in the message for a tag; one that
    // doesn't would show the escapes literally.
    if (FMarkup)
        Body = Body.toHtmlEscaped();
    QDBusMessage Call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
    const QVariantMap Hints{{QStringLiteral("desktop-entry"), QString::fromLatin1(DesktopEntry)},
                            {QStringLiteral("category"), QString::fromLatin1(Category)}};
    const QStringList Actions =
        FActions && !Key.isEmpty() ? QStringList{QStringLiteral("default"), QStringLiteral("Open")} : QStringList{};
    // The order and types are fixed by the Notify method. Id 0 asks for a new notification, and
    // the closing -1 leaves the display time to the service.
    Call << QString::fromLatin1(AppName) << Shown.Id << QStringLiteral("voxlin") << Shown.Summary << Body << Actions
         << Hints << -1;
    auto* Watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(Call), this);
    // Captures Key rather than the entry, which is looked up again when the reply comes.
    connect(Watcher, &QDBusPendingCallWatcher::finished, this, [this, Key](QDBusPendingCallWatcher* Done) {
        Done->deleteLater();
        const QDBusPendingReply<uint> Reply = *Done;
        const auto At = FShown.find(Key);
        if (At == FShown.end())
            return;
        TShown& Shown = At->second;
        Shown.Pending = false;
        if (Reply.isValid())
            Shown.Id = Reply.value();
        // The close goes before a waiting update: once the sender's messages are read, the newer
        // text need not be shown either.
        if (Shown.CloseWanted) {
            Close(Shown.Id);
            FShown.erase(At);
        } else if (Shown.HasNext) {
            Send(Key, Shown);
        } else if (!Reply.isValid()) {
            FShown.erase(At); // no service: nothing to update or close
        }
    });
}

void TNotifier::Read(const QString& From)
{
    const auto At = FShown.find(From);
    if (At == FShown.end())
        return;
    // The entry has to stay until the reply tells which id to close.
    if (At->second.Pending) {
        At->second.CloseWanted = true;
        return;
    }
    Close(At->second.Id);
    FShown.erase(At);
}

void TNotifier::Close(uint Id)
{
    // 0 means that the service has given no id yet.
    if (Id == 0)
        return;
    QDBusMessage Call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("CloseNotification"));
    Call << Id;
    QDBusConnection::sessionBus().asyncCall(Call);
}

void TNotifier::ActionInvoked(uint Id, const QString& Action)
{
    if (Action != QLatin1String("default"))
        return;
    for (const auto& [From, Shown] : FShown)
        if (Shown.Id == Id && !From.isEmpty()) {
            // The handler may call Read, which erases the entry and From with it, hence the copy.
            // Returning right after also keeps the loop off a changed map.
            const QString Sender = From;
            TApplication::Run([this, &Sender] {
                if (OnActivate)
                    OnActivate(Sender);
            });
            return;
        }
}

void TNotifier::NotificationClosed(uint Id, uint)
{
    // A pending entry is kept, since its reply is still to come and will set the id anew.
    for (auto At = FShown.begin(); At != FShown.end(); ++At)
        if (At->second.Id == Id && !At->second.Pending) {
            FShown.erase(At);
            return;
        }
}
