// TReconnect: when the main window tries a lost connection again.
//
// A series of tries starts when an established connection ends without the
// user's Disconnect, and lasts until a try establishes a connection again
// (Reset), the user disconnects (Stop) or a login is refused (Stop). Each
// wait of the series is drawn with exponential backoff and full jitter, so
// that the many clients of one restarted server do not all come back in the
// same second: the Nth wait (N from 0) is uniform in
// [0, min(MaxDelay, FirstDelay * 2^N)]; the series never gives up.
//
// Events come from the event loop, never from inside an operation.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

class TReconnect {
public:
    static constexpr int FirstDelay = 2000; // milliseconds: the first wait is 0 to 2 s
    static constexpr int MaxDelay = 60000;  // milliseconds: the cap of every wait

    // The longest wait of the Attempt-th try of a series (from 0).
    static int DelayCap(int Attempt);
    // The wait of the Attempt-th try for a uniform draw Unit in [0, 1).
    static int Delay(int Attempt, double Unit);

    TReconnect();

    // Raised when a wait starts and then every second, with the seconds left
    // (rounded up; at least 1).
    std::function<void(int SecondsLeft)> OnCountdown;
    // Raised when a wait has passed: the owner tries now.
    std::function<void()> OnTry;

    // Starts the series when none runs, then waits for its next try (the
    // next step of the backoff). A wait already under way is restarted.
    void Schedule();
    // Within the series (starting one when none runs): no wait, and the
    // backoff starts again from its first step. For a try made at once
    // (Connect, a resume or a network change).
    void Restart();
    // The series has reached its aim: no wait, none runs.
    void Reset();
    // No further try: the same as Reset.
    void Stop() { Reset(); }

    bool Active() const { return FActive; }
    bool Waiting() const { return FWait.isActive(); }
    // Tries of the series so far (the next wait is drawn for this number).
    int Attempt() const { return FAttempt; }
    // The wait now running, in milliseconds (0 when none).
    int CurrentDelay() const { return Waiting() ? FDelay : 0; }

private:
    void Tick();

    QObject FOwner;
    QTimer FWait;
    QTimer FSecond;
    QElapsedTimer FSince;
    int FDelay = 0;
    int FAttempt = 0;
    bool FActive = false;
};
