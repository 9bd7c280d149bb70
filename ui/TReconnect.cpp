/*
 * Times the tries of a reconnect series: FWait runs once per wait and ends in OnTry, while FSecond
 * drives the countdown. Schedule draws each wait from FAttempt, which grows as waits run out and
 * goes back to 0 in Restart and Reset.
 */
#include "TReconnect.h"

#include "TApplication.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

int TReconnect::DelayCap(int Attempt)
{
    // 2 s doubled Attempt times, without overflow: the cap is reached at 5.
    if (Attempt >= 6)
        return MaxDelay;
    // Attempt 4 gives 32000; attempt 5 gives 64000, cut to 60000. A negative Attempt counts as 0.
    return std::min(MaxDelay, FirstDelay << std::max(Attempt, 0));
}

int TReconnect::Delay(int Attempt, double Unit)
{
    return static_cast<int>(std::clamp(Unit, 0.0, 1.0) * DelayCap(Attempt));
}

TReconnect::TReconnect()
{
    FWait.setSingleShot(true);
    QObject::connect(&FWait, &QTimer::timeout, &FOwner, [this] {
        FSecond.stop();
        // Raised before OnTry, so a Schedule called from the handler already draws from the next
        // step.
        ++FAttempt;
        TApplication::Run([this] {
            if (OnTry)
                OnTry();
        });
    });
    FSecond.setInterval(1000);
    QObject::connect(&FSecond, &QTimer::timeout, &FOwner, [this] { Tick(); });
}

void TReconnect::Schedule()
{
    FActive = true;
    FDelay = Delay(FAttempt, QRandomGenerator::global()->generateDouble());
    FSince.start();
    FWait.start(FDelay);
    // The countdown runs on whole seconds of the wait, from its start.
    FSecond.start(1000);
    // Shows the first countdown value from the event loop, not inside Schedule; the wait may have
    // been stopped by then.
    QTimer::singleShot(0, &FOwner, [this] {
        if (FWait.isActive())
            Tick();
    });
}

void TReconnect::Restart()
{
    FActive = true;
    FAttempt = 0;
    FWait.stop();
    FSecond.stop();
}

void TReconnect::Reset()
{
    FActive = false;
    FAttempt = 0;
    FWait.stop();
    FSecond.stop();
}

void TReconnect::Tick()
{
    if (!FWait.isActive())
        return;
    const qint64 Left = std::max<qint64>(FDelay - FSince.elapsed(), 0);
    // Rounds up: 1200 ms left shows as 2, and 0 as 1.
    const int Seconds = std::max(1, static_cast<int>((Left + 999) / 1000));
    TApplication::Run([this, Seconds] {
        if (OnCountdown)
            OnCountdown(Seconds);
    });
}
