#include "TSession.h"

#include "TStoreBackend.h"

#include "TPasswords.h"
#include "TRouter.h"
#include "TTlsSocketTransport.h"

#include <QTimer>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>

namespace {
std::unique_ptr<TTransport> TransportOf(int Descriptor, const TTlsContext* Tls)
{
    if (Tls != nullptr)
        return std::make_unique<TTlsSocketTransport>(*Tls, Descriptor);
    return std::make_unique<TPlainTransport>(Descriptor);
}

// A socket that could not be made non-blocking is not used.
bool Usable(const TTransport* Transport) { return Transport && Transport->Ready(); }
} // namespace

TSession::TSession(TRouter& Router, int Descriptor, QObject* Parent, const TTlsContext* Tls)
    : TSession(Router, TransportOf(Descriptor, Tls), Parent)
{
}

TSession::TSession(TRouter& Router, std::unique_ptr<TTransport> Transport, QObject* Parent)
    : QObject(Parent), FRouter(Router), FLoop(Router.Loop()), FSetUp(Usable(Transport.get())),
      FConnection(std::move(Transport), FLoop, *this)
{
    FRouter.Attach(*this);
    if (!FSetUp || !FLoop.Watch(FConnection.Descriptor(), *this)) {
        // A connection that would block the loop or never get its events.
        qWarning("voxlin-server: cannot set up a connection: %s", std::strerror(errno));
        Close(false);
    }
}

TSession::~TSession()
{
    if (State != TState::Closed)
        FRouter.Detach(*this);
    FRouter.Forget(*this);
}

void TSession::Ready(std::uint32_t Events)
{
    const bool Readable = FConnection.Ready(Events);
    if (Events & EPOLLIN) // even when the budget holds its bytes back
        FRouter.Heard(*this);
    if (AbandonedLogin())
        return;
    if (Readable && (State == TState::Connected || State == TState::LoggedIn))
        Run();
}

bool TSession::CanTake(std::size_t Bytes) const
{
    const std::size_t Unsent = FConnection.Unsent();
    if (State != TState::LoggedIn || FConnection.Full() || Unsent + Bytes > MaxUnsentBytes)
        return false;
    return Unsent + Bytes <= TConnection::ReservedBytes || FLoop.Allows(TPassLoop::TBudget::Output, Bytes);
}

bool TSession::OutputRoom() const
{
    return !FConnection.Full() && (FConnection.Unsent() <= TConnection::ReservedBytes ||
                                   FLoop.Used(TPassLoop::TBudget::Output) < FLoop.Part(TPassLoop::TBudget::Output));
}

void TSession::Send(std::string_view Element)
{
    if (State == TState::Closed)
        return;
    FConnection.Hold(Element);
    SliceProduced += Element.size();
    FLoop.Held(*this);
}

void TSession::SendMail(const TStore::TMail& Mail)
{
    Send(Mail.Element);
    FConnection.Mark(static_cast<std::uint64_t>(Mail.Id));
}

void TSession::Flush() { FConnection.Flush(FLoop.Store().Durable()); }

void TSession::WaitForBatch(std::uint64_t Batch) { FConnection.WaitFrom(FConnection.HeldEnd(), Batch); }

void TSession::Acting(const std::function<void()>& Act)
{
    const TStoreBackend& Store = FLoop.Store();
    const std::uint64_t Changes = Store.Changes();
    const std::uint64_t From = FConnection.HeldEnd();
    Act();
    if (Store.Changes() != Changes && State != TState::Closed)
        FConnection.WaitFrom(From, Store.Batch());
}

void TSession::MarkWritten(std::uint64_t Tag)
{
    if (State == TState::LoggedIn)
        FRouter.MailWritten(*this, static_cast<TStore::TId>(Tag));
}

void TSession::Drained() { FRouter.Drained(*this); }

void TSession::Broken() { Close(false); }

void TSession::Released() { deleteLater(); }

void TSession::Close(bool Graceful)
{
    if (State == TState::Closed)
        return;
    FRouter.Detach(*this);
    State = TState::Closed;
    FConnection.DropMarks();
    if (Graceful && FConnection.Open()) {
        // What is held goes out after the pass's commit, and then the close.
        FConnection.CloseGracefully();
        FLoop.Held(*this);
        QTimer::singleShot(ClosingGraceMs, this, [this] { deleteLater(); });
        return;
    }
    FConnection.Cut();
    deleteLater();
}

// Takes more input into the framer; false when nothing was taken.
bool TSession::Pull()
{
    const bool Idle = Pending() == 0;
    switch (FConnection.Pull(State != TState::LoggedIn)) { // before a login, it may hold a password
    case TConnection::TPull::Taken:
        FRouter.Heard(*this); // its bytes may be read before their readiness is reported
        break;
    case TConnection::TPull::Nothing:
        return false;
    case TConnection::TPull::Budget:
        FLoop.WaitForBudget(*this, TPassLoop::TBudget::Input);
        return false;
    case TConnection::TPull::Later:
        // Handshakes take their turns within the pass's budget.
        FLoop.Schedule(*this);
        return false;
    case TConnection::TPull::Broken:
        Close(false);
        return false;
    }
    if (Idle && Pending() > 0 && ElementSince < 0)
        ElementSince = FLoop.Now();
    return true;
}

void TSession::Run()
{
    if (State == TState::Closed || State == TState::LoggingIn)
        return;
    if (SlicePass == FLoop.Pass()) {
        FLoop.Schedule(*this);
        return;
    }
    SlicePass = FLoop.Pass();
    SliceProduced = 0;
    // The wait of a stall is not the peer's, unless it holds input beyond its
    // reserve: that one's element stays timed.
    if (Stalled && Pending() > 0 && !HoldsInput())
        ElementSince = FLoop.Now();
    Stalled = HeldBack = false;
    int Elements = 0;
    while ((State == TState::Connected || State == TState::LoggedIn) && !Paused) {
        const bool Done = FRouter.Continue(*this);
        if (SliceProduced >= SliceBytes || Elements >= SliceElements) {
            Stalled = true;
            FLoop.Schedule(*this);
            break;
        }
        if (!Done || !OutputRoom()) {
            // Held back by this connection's output, which a drain resumes,
            // or else by the total budget.
            Stalled = true;
            if (FConnection.Unsent() > 0)
                HeldBack = true;
            else
                FLoop.WaitForBudget(*this, TPassLoop::TBudget::Output);
            break;
        }
        const TElementFramer::TResult Result = FConnection.Framer().Next(FElement);
        if (Result == TElementFramer::TResult::NeedMore) {
            if (Pull())
                continue;
            Stalled = LoopMarks.InBudgetList;
            break;
        }
        if (Result != TElementFramer::TResult::Element && Result != TElementFramer::TResult::Dropped) {
            Close(false);
            return;
        }
        ++Elements;
        ElementSince = Pending() > 0 ? FLoop.Now() : -1;
        if (Result == TElementFramer::TResult::Element) {
            const std::string Type = TVoxlin::FindAttribute(FElement.attributes.get(), "type");
            // An element that changed the store has its output, and all that
            // follows, wait for the batch the change went into.
            const TStoreBackend& Store = FLoop.Store();
            const std::uint64_t Changes = Store.Changes();
            const std::uint64_t From = FConnection.HeldEnd();
            FRouter.Dispatch(*this, Type, FElement.body);
            if (Store.Changes() != Changes && State != TState::Closed)
                FConnection.WaitFrom(From, Store.Batch());
            if (Type == "login") {
                // Its text carries the password, which outlives no login.
                FConnection.Framer().WipeConsumed();
                TPasswords::Wipe(FElement.body);
            }
        }
        FElement = TVoxlin::tag();
    }
    if (State != TState::Closed)
        FConnection.Account();
    AbandonedLogin();
}

// A login waiting for its result reads nothing more, but a peer that has
// closed its side meanwhile has given it up: the session closes, and the
// attempt leaves its account's queue.
bool TSession::AbandonedLogin()
{
    if (!FConnection.PeerClosed() || State != TState::LoggingIn)
        return false;
    Close(false);
    return true;
}
