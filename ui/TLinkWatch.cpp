/*
 * Joins two signs of a changed link, the login manager's sleep signal and Qt's network
 * reachability, into one OnLinkChanged event. The constructor subscribes to whichever source is
 * there, and both end in Raise, which calls the handler through TApplication::Run.
 */
#include "TLinkWatch.h"

#include "TApplication.h"

#include <QDBusConnection>
#include <QNetworkInformation>

TLinkWatch::TLinkWatch(QObject* Parent) : QObject(Parent)
{
    QDBusConnection System = QDBusConnection::systemBus();
    if (System.isConnected())
        System.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                       SLOT(PrepareForSleep(bool)));
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        QNetworkInformation* Network = QNetworkInformation::instance();
        // The signal carries just the new state, so the previous one is kept here, shared with the
        // handler that updates it.
        auto Last = std::make_shared<QNetworkInformation::Reachability>(Network->reachability());
        connect(Network, &QNetworkInformation::reachabilityChanged, this,
                [this, Last](QNetworkInformation::Reachability Now) {
                    // Disconnected to Online counts as a return; Unknown to Online does not, as no
                    // loss was seen before it.
                    const bool Back = Now == QNetworkInformation::Reachability::Online &&
                                      *Last != QNetworkInformation::Reachability::Online &&
                                      *Last != QNetworkInformation::Reachability::Unknown;
                    *Last = Now;
                    if (Back)
                        Raise();
                });
    }
}

void TLinkWatch::PrepareForSleep(bool Sleeping)
{
    // The signal comes with true before the suspend and with false after the resume.
    if (!Sleeping)
        Raise();
}

void TLinkWatch::Raise()
{
    TApplication::Run([this] {
        if (OnLinkChanged)
            OnLinkChanged();
    });
}
