/*
 * Sends state notices to systemd; Ready starts the timer whose timeouts ping the watchdog, and
 * Stopping ends it.
 */
#include "TServiceNotifier.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>

TServiceNotifier::TServiceNotifier(QObject* Parent) : QObject(Parent)
{
    QObject::connect(&FWatchdog, &QTimer::timeout, this, [] { ::sd_notify(0, "WATCHDOG=1"); });
}

void TServiceNotifier::Ready(const std::string& Status)
{
    ::sd_notify(0, ("READY=1\nSTATUS=" + Status).c_str());
    std::uint64_t Usec = 0;
    if (::sd_watchdog_enabled(0, &Usec) > 0 && Usec > 0) {
        // Half the interval, microseconds to milliseconds: 30000000 gives 15000. The clamp
        // prevents a zero interval and keeps the cast within int.
        FWatchdog.start(static_cast<int>(std::clamp<std::uint64_t>(Usec / 2000, 1, 24 * 3600 * 1000)));
        ::sd_notify(0, "WATCHDOG=1");
    }
}

void TServiceNotifier::Stopping()
{
    FWatchdog.stop();
    ::sd_notify(0, "STOPPING=1");
}
