#include "TPassLoop.h"

#include "TSession.h"
#include "TStoreBackend.h"

#include <QAbstractEventDispatcher>

#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>

TPassLoop::TPassLoop(TStoreBackend& Store, std::size_t MaxTotalBytes) : FStore(Store), FMaxTotalBytes(MaxTotalBytes)
{
    FPassTimer.setSingleShot(true);
    FPassTimer.setInterval(0);
    QObject::connect(&FPassTimer, &QTimer::timeout, [this] { EndPass(); });
    // The pass ends as the event loop is about to wait, in the same turn as
    // the socket events it follows; the timer serves the turns that do not
    // wait (posted events are pending).
    if (QAbstractEventDispatcher* Dispatcher = QAbstractEventDispatcher::instance())
        QObject::connect(Dispatcher, &QAbstractEventDispatcher::aboutToBlock, &FPassTimer, [this] {
            if (FPassTimer.isActive()) {
                FPassTimer.stop();
                EndPass();
            }
        });
    // Every change to the store is committed by the pass it was made in.
    FStore.SetOnBatch([this] { Arm(); });
}

TPassLoop::~TPassLoop()
{
    FStore.SetOnBatch({});
    FEpollNotifier.reset();
    if (FEpoll >= 0)
        ::close(FEpoll);
}

bool TPassLoop::Watch(int Descriptor, TSession& Session)
{
    if (FEpoll < 0) {
        FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (FEpoll < 0)
            return false;
        FEpollNotifier = std::make_unique<QSocketNotifier>(FEpoll, QSocketNotifier::Read);
        QObject::connect(FEpollNotifier.get(), &QSocketNotifier::activated, [this] { Poll(); });
    }
    epoll_event Event = {};
    Event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    Event.data.ptr = &Session;
    return ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, Descriptor, &Event) == 0;
}

// Hands the ready sockets' events to their sessions. A session closed by an
// earlier event of the same batch is still there (it is deleted later) and
// ignores the rest.
void TPassLoop::Poll()
{
    constexpr int Batch = 1024;
    epoll_event Events[Batch];
    const int Count = ::epoll_wait(FEpoll, Events, Batch, 0);
    for (int I = 0; I < Count; ++I)
        static_cast<TSession*>(Events[I].data.ptr)->Ready(Events[I].events);
}

std::int64_t TPassLoop::Now() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TPassLoop::Arm()
{
    if (!FPassTimer.isActive())
        FPassTimer.start();
}

void TPassLoop::Schedule(TSession& Session)
{
    if (Session.LoopMarks.InRunList)
        return;
    Session.LoopMarks.InRunList = true;
    FToRun.emplace_back(&Session);
    Arm();
}

void TPassLoop::Held(TSession& Session)
{
    if (Session.LoopMarks.InFlushList)
        return;
    Session.LoopMarks.InFlushList = true;
    FToFlush.emplace_back(&Session);
    Arm();
}

void TPassLoop::WaitForBudget(TSession& Session, TBudget Budget)
{
    if (Session.LoopMarks.InBudgetList)
        return;
    Session.LoopMarks.InBudgetList = true;
    ++FBudgetStalls;
    FBudgetWaiters[static_cast<int>(Budget)].emplace_back(&Session);
    Arm();
}

bool TPassLoop::Commit()
{
    const bool Kept = FStore.Commit();
    if (FOnCommitted)
        FOnCommitted(Kept);
    return Kept;
}

void TPassLoop::EndPass()
{
    ++FPass;
    Commit();
    std::vector<QPointer<TSession>> Flush;
    Flush.swap(FToFlush);
    for (const QPointer<TSession>& S : Flush)
        if (S) {
            S->LoopMarks.InFlushList = false;
            FlushOrWait(*S);
        }
    AskDurable();
    for (TBudget Budget : {TBudget::Output, TBudget::Input}) {
        std::vector<QPointer<TSession>>& Waiters = FBudgetWaiters[static_cast<int>(Budget)];
        if (Waiters.empty() || Used(Budget) >= Part(Budget) / 2)
            continue;
        for (const QPointer<TSession>& S : Waiters)
            if (S) {
                S->LoopMarks.InBudgetList = false;
                Schedule(*S);
            }
        Waiters.clear();
    }
    std::vector<QPointer<TSession>> Run;
    Run.swap(FToRun);
    for (const QPointer<TSession>& S : Run)
        if (S) {
            S->LoopMarks.InRunList = false;
            S->Run();
        }
}

// Writes what Session may write now; what waits for a batch waits on.
void TPassLoop::FlushOrWait(TSession& Session)
{
    Session.Flush();
    if (Session.WaitsForBatch())
        WaitDurable(Session);
}

void TPassLoop::WaitDurable(TSession& Session)
{
    if (Session.LoopMarks.InDurableList)
        return;
    Session.LoopMarks.InDurableList = true;
    FDurableWaiters.emplace_back(&Session);
}

void TPassLoop::AskDurable()
{
    if (FAskedDurable || FDurableWaiters.empty())
        return;
    FAskedDurable = true;
    std::weak_ptr<int> Alive = FAlive;
    FStore.WhenDurable([this, Alive] {
        if (!Alive.expired())
            FlushDurable();
    });
}

// Every batch committed when it was asked is durable: the waiting sessions
// flush. One that waits for a batch committed since asks again at once (no
// later pass may come to ask for it); one that waits for the batch not yet
// committed waits on, and the end of the pass that commits it asks.
void TPassLoop::FlushDurable()
{
    FAskedDurable = false;
    std::vector<QPointer<TSession>> Waiters;
    Waiters.swap(FDurableWaiters);
    for (const QPointer<TSession>& S : Waiters)
        if (S) {
            S->LoopMarks.InDurableList = false;
            FlushOrWait(*S);
        }
    if (FStore.Durable() + 1 < FStore.Batch())
        AskDurable();
}

void TPassLoop::Finish() { Commit(); }
