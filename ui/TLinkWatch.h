// TLinkWatch: tells the main window when a connection that stood may have
// died without a sign: after a resume from suspend (logind's
// PrepareForSleep(false) on the system bus) and when the network comes back
// (QNetworkInformation's reachability turning Online from anything else,
// where a backend is available). Without a system bus, logind or a network
// backend, the matching event never comes; nothing fails.
#pragma once

#include <QObject>

#include <functional>

class TLinkWatch : public QObject {
    Q_OBJECT

public:
    explicit TLinkWatch(QObject* Parent = nullptr);

    // Raised from the event loop on each resume and each return of the network.
    std::function<void()> OnLinkChanged;

private slots:
    void PrepareForSleep(bool Sleeping);

private:
    void Raise();
};
