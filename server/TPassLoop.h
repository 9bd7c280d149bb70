// TPassLoop: the passes of the event loop in which the server's work runs,
// and the only commit of each pass.
//
// Owns: the epoll set that watches every connection (edge-triggered, read
// and write readiness), the lists of sessions to run, to flush and waiting
// for budget at the end of the pass, the pass timer, and the total budget
// (MaxTotalBytes: three quarters for output not yet taken by peers, one
// quarter for input read and not yet acted on). It may touch of a session
// only its TSession::TLoopMarks and the calls Ready, Flush and Run; of the
// store only Commit and its batch callback.
//
// A pass: sessions read their slices of input as their sockets become ready,
// and everything they produce is held. At the end of the pass the loop
// commits the store once (every change to the store arms the pass that
// commits it, so none waits for unrelated activity), tells its owner whether
// the batch was kept (OnCommitted, which may schedule or write more), then
// writes what was held, then wakes the sessions that waited for budget (once
// it is under half of its part) and gives the sessions with more input
// waiting their next slice. So nothing produced from a pass's input is
// written before the pass's changes are durable.
//
// Durability. A store may confirm a batch later than its Commit
// (TStoreBackend). A session whose held output waits for a batch
// (TSession::WaitsForBatch) is flushed again once the store says every
// committed batch is durable (WhenDurable); the other sessions flush at the
// end of their pass as before.
//
// Handshakes. At most HandshakeStepsPerPass handshake steps (reads of a
// connection still in its TLS handshake) run in one pass; the others wait
// for the next, so that a flood of handshakes leaves time for the sessions
// already logged in: a step that takes a ClientHello costs about 0.45 ms of
// the loop, so a pass spends at most about 2 ms on handshakes.
//
// Owned by TRouter; used on the event loop's thread only.
#pragma once

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class TSession;
class TStoreBackend;

class TPassLoop {
public:
    enum class TBudget { Output, Input };
    static constexpr int HandshakeStepsPerPass = 4;

    TPassLoop(TStoreBackend& Store, std::size_t MaxTotalBytes);
    ~TPassLoop();
    TPassLoop(const TPassLoop&) = delete;
    TPassLoop& operator=(const TPassLoop&) = delete;

    // Called after each pass's commit with whether its batch was kept.
    void SetOnCommitted(std::function<void(bool Kept)> OnCommitted) { FOnCommitted = std::move(OnCommitted); }

    // Reports the readiness of Descriptor to Session (TSession::Ready) until
    // the descriptor is closed; false when it cannot be watched.
    bool Watch(int Descriptor, TSession& Session);

    // Session gets a slice at the end of this pass.
    void Schedule(TSession& Session);
    // Session holds output to be written at the end of this pass.
    void Held(TSession& Session);
    // Session waits for Budget to fall under half of its part before its
    // next slice.
    void WaitForBudget(TSession& Session, TBudget Budget);

    // The total budget: what is counted in each part, and whether Bytes more
    // fit in it. A count that falls while sessions wait for its part arms
    // the end of the pass, which wakes them once it is under half.
    void Count(TBudget Budget, std::ptrdiff_t Bytes)
    {
        std::size_t& Used = FUsed[static_cast<int>(Budget)];
        Used = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(Used) + Bytes);
        if (Bytes < 0 && !FBudgetWaiters[static_cast<int>(Budget)].empty())
            Arm();
    }
    std::size_t Used(TBudget Budget) const { return FUsed[static_cast<int>(Budget)]; }
    std::size_t Part(TBudget Budget) const
    {
        return Budget == TBudget::Output ? FMaxTotalBytes / 4 * 3 : FMaxTotalBytes / 4;
    }
    bool Allows(TBudget Budget, std::size_t Bytes) const { return Used(Budget) + Bytes <= Part(Budget); }

    // Whether one more handshake step fits in this pass; counts it.
    bool HandshakeStep()
    {
        if (FStepsPass != FPass) {
            FStepsPass = FPass;
            FSteps = 0;
        }
        if (FSteps >= HandshakeStepsPerPass)
            return false;
        ++FSteps;
        return true;
    }
    TStoreBackend& Store() const { return FStore; }
    // For the metrics: the times a session had to wait for the total budget.
    std::uint64_t BudgetStalls() const { return FBudgetStalls; }

    // The number of the current pass, and the loop's clock in ms.
    std::uint64_t Pass() const { return FPass; }
    std::int64_t Now() const;
    // Commits what is left, for the server's end.
    void Finish();
    // Commits the current batch now, outside the end of a pass (a change
    // the admin makes, answered once it is durable), with the same report
    // to the owner; whether the batch was kept.
    bool Commit();

private:
    void Arm();
    void EndPass();
    void Poll();
    // Keeps Session for the flush that follows durability.
    void FlushOrWait(TSession& Session);
    void WaitDurable(TSession& Session);
    void AskDurable();
    void FlushDurable();

    TStoreBackend& FStore;
    std::size_t FMaxTotalBytes;
    std::function<void(bool)> FOnCommitted;
    std::size_t FUsed[2] = {0, 0};
    std::uint64_t FPass = 1;
    std::uint64_t FStepsPass = 0;
    int FSteps = 0;
    std::uint64_t FBudgetStalls = 0;
    std::vector<QPointer<TSession>> FToFlush;
    std::vector<QPointer<TSession>> FToRun;
    std::vector<QPointer<TSession>> FBudgetWaiters[2];
    std::vector<QPointer<TSession>> FDurableWaiters;
    bool FAskedDurable = false;
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
    int FEpoll = -1;
    std::unique_ptr<QSocketNotifier> FEpollNotifier;
    QTimer FPassTimer;
};
