// TServiceNotifier: what the server tells systemd (sd_notify), for a unit of
// Type=notify: READY=1 once it listens with its database open, STOPPING=1 as
// it begins to stop, and, when the unit sets WatchdogSec= (WATCHDOG_USEC),
// WATCHDOG=1 from the event loop at half that interval, so that a loop that
// stalls is noticed and restarted. Without NOTIFY_SOCKET every call does
// nothing.
//
// Owned by main, on the event loop's thread.
#pragma once

#include <QObject>
#include <QTimer>

#include <string>

class TServiceNotifier : public QObject {
public:
    explicit TServiceNotifier(QObject* Parent = nullptr);

    // READY=1, with Status as the unit's status text; starts the watchdog's
    // pings when the unit asks for them.
    void Ready(const std::string& Status);
    // STOPPING=1; the watchdog's pings stop.
    void Stopping();
    // The interval of the watchdog's pings in ms, 0 when there are none.
    int WatchdogIntervalMs() const { return FWatchdog.isActive() ? FWatchdog.interval() : 0; }

private:
    QTimer FWatchdog;
};
