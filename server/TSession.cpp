#include "TSession.h"

#include "TPasswords.h"
#include "TRouter.h"

#include <QTimer>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>

TSession::TSession(TRouter& Router, int Descriptor, QObject* Parent)
    : TSession(Router, std::make_unique<TPlainTransport>(Descriptor), Parent)
{
}

TSession::TSession(TRouter& Router, std::unique_ptr<TTransport> Transport, QObject* Parent)
    : QObject(Parent), FRouter(Router), FLoop(Router.Loop()), FTransport(std::move(Transport))
{
    FRouter.Attach(*this);
    const auto* Plain = dynamic_cast<const TPlainTransport*>(FTransport.get());
    if ((Plain && !Plain->Ready()) || !FLoop.Watch(FTransport->Descriptor(), *this)) {
        // A connection that would block the loop or never get its events.
        qWarning("voxlin-server: cannot set up a connection: %s", std::strerror(errno));
        Close(false);
    }
}

TSession::~TSession()
{
    if (State != TState::Closed)
        FRouter.Detach(*this);
    FLoop.Count(TPassLoop::TBudget::Output, -static_cast<std::ptrdiff_t>(FUnsent));
    FLoop.Count(TPassLoop::TBudget::Input, -static_cast<std::ptrdiff_t>(FAccountedInput));
    FRouter.Forget(*this);
}

void TSession::Ready(std::uint32_t Events)
{
    if (!FTransport)
        return;
    if (Events & (EPOLLERR | EPOLLHUP)) {
        FClosing = FDraining = false;
        Close(false);
        if (FTransport) {
            FTransport.reset();
            deleteLater();
        }
        return;
    }
    if (Events & (EPOLLIN | EPOLLRDHUP))
        FReadable = true;
    if (Events & EPOLLRDHUP)
        FPeerClosed = true;
    if (AbandonedLogin())
        return;
    if (Events & EPOLLOUT)
        WriteOut();
    if (!FTransport) // a write failed, and closed the connection
        return;
    if (FDraining) {
        char Buffer[4096];
        std::size_t Got = 0;
        TTransport::TResult Result;
        while ((Result = FTransport->Read(Buffer, sizeof Buffer, Got)) == TTransport::TResult::Done) {
        }
        if (Result == TTransport::TResult::Closed || Result == TTransport::TResult::Failed) {
            FTransport.reset();
            deleteLater();
        }
        return;
    }
    if (FReadable && (State == TState::Connected || State == TState::LoggedIn))
        Run();
}

bool TSession::CanTake(std::size_t Bytes) const
{
    if (State != TState::LoggedIn || FFull || FUnsent + Bytes > MaxUnsentBytes)
        return false;
    return FUnsent + Bytes <= TRouter::ReservedBytes || FLoop.Allows(TPassLoop::TBudget::Output, Bytes);
}

void TSession::Send(std::string_view Element)
{
    if (State == TState::Closed)
        return;
    FHeld.append(Element);
    FUnsent += Element.size();
    FLoop.Count(TPassLoop::TBudget::Output, static_cast<std::ptrdiff_t>(Element.size()));
    SliceProduced += Element.size();
    if (FUnsent >= MaxUnsentBytes)
        FFull = true;
    FLoop.Held(*this);
}

void TSession::SendMail(const TStore::TMail& Mail)
{
    Send(Mail.Element);
    FMailMarks.emplace_back(FQueued + FHeld.size(), Mail.Id);
}

void TSession::Flush()
{
    if (!FTransport || (State == TState::Closed && !FClosing))
        return;
    FQueued += FHeld.size();
    if (FOutPos == FOut.size()) {
        FOut.clear();
        FOutPos = 0;
        FOut.swap(FHeld);
    } else {
        FOut.append(FHeld);
        FHeld.clear();
    }
    if (FHeld.capacity() > KeptOutputBytes)
        std::string().swap(FHeld);
    WriteOut();
}

// Gives the socket as much of FOut as it takes now.
void TSession::WriteOut()
{
    while (FTransport && FOutPos < FOut.size()) {
        std::size_t N = 0;
        const TTransport::TResult Result = FTransport->Write(FOut.data() + FOutPos, FOut.size() - FOutPos, N);
        if (Result == TTransport::TResult::WantWrite || Result == TTransport::TResult::WantRead)
            return;
        if (Result != TTransport::TResult::Done) {
            FClosing = false;
            Close(false);
            return;
        }
        FOutPos += N;
        Written(N);
    }
    if (!FTransport || FOutPos < FOut.size())
        return;
    FOut.clear();
    FOutPos = 0;
    if (FOut.capacity() > KeptOutputBytes)
        std::string().swap(FOut);
    if (FClosing)
        Shut();
}

// All is written after a graceful close: ends this side and waits for the
// peer's close, at most ClosingGraceMs.
void TSession::Shut()
{
    FClosing = false;
    FDraining = true;
    FTransport->Shutdown();
    Ready(EPOLLIN);
}

void TSession::Written(std::size_t Bytes)
{
    const std::size_t N = std::min(Bytes, FUnsent);
    FUnsent -= N;
    FLoop.Count(TPassLoop::TBudget::Output, -static_cast<std::ptrdiff_t>(N));
    FWritten += Bytes;
    while (!FMailMarks.empty() && FMailMarks.front().first <= FWritten) {
        const TStore::TId Id = FMailMarks.front().second;
        FMailMarks.pop_front();
        if (State == TState::LoggedIn)
            FRouter.MailWritten(*this, Id);
    }
    if (FFull && FUnsent < MaxUnsentBytes / 2)
        FFull = false;
    if (!FFull)
        FRouter.Drained(*this);
}

void TSession::Close(bool Graceful)
{
    if (State == TState::Closed)
        return;
    FRouter.Detach(*this);
    State = TState::Closed;
    FMailMarks.clear();
    if (Graceful && FTransport) {
        // What is held goes out after the pass's commit, and then the close.
        FClosing = true;
        FLoop.Held(*this);
        QTimer::singleShot(ClosingGraceMs, this, [this] { deleteLater(); });
        return;
    }
    FHeld.clear();
    FTransport.reset();
    deleteLater();
}

// Takes at most ReadChunkBytes more from the socket into the framer; false
// when nothing was taken.
bool TSession::Pull()
{
    if (!FReadable || !FTransport)
        return false;
    if (Pending() + ReadChunkBytes > TRouter::ReservedBytes &&
        !FLoop.Allows(TPassLoop::TBudget::Input, ReadChunkBytes)) {
        FLoop.WaitForBudget(*this, TPassLoop::TBudget::Input);
        return false;
    }
    char Buffer[ReadChunkBytes];
    std::size_t Got = 0;
    const TTransport::TResult Result = FTransport->Read(Buffer, sizeof Buffer, Got);
    if (Result == TTransport::TResult::WantRead || Result == TTransport::TResult::WantWrite) {
        // The next readiness report (either kind) tries again.
        FReadable = false;
        return false;
    }
    if (Result != TTransport::TResult::Done) {
        Close(false);
        return false;
    }
    // A short read emptied the socket, and its next input (or end) is
    // reported anew; but an end of stream reported with the last data
    // (EPOLLRDHUP) is found only by reading on until the read gives 0.
    if (Got < sizeof Buffer && !FPeerClosed)
        FReadable = false;
    const bool Idle = Pending() == 0;
    FFramer.Append(std::string_view(Buffer, Got));
    if (State != TState::LoggedIn)
        sodium_memzero(Buffer, Got); // it may hold a password
    if (Idle && Pending() > 0 && ElementSince < 0)
        ElementSince = FLoop.Now();
    Account();
    return true;
}

void TSession::Account()
{
    const std::size_t Now = Pending();
    FLoop.Count(TPassLoop::TBudget::Input, static_cast<std::ptrdiff_t>(Now) - static_cast<std::ptrdiff_t>(FAccountedInput));
    FAccountedInput = Now;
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
    if (Stalled && Pending() > 0)
        ElementSince = FLoop.Now();
    Stalled = HeldBack = false;
    int Elements = 0;
    while (State == TState::Connected || State == TState::LoggedIn) {
        const bool Done = FRouter.Continue(*this);
        if (SliceProduced >= SliceBytes || Elements >= SliceElements) {
            Stalled = true;
            FLoop.Schedule(*this);
            break;
        }
        if (!Done || FFull) {
            // Held back by this connection's output, which a drain resumes,
            // or else by the total budget.
            Stalled = true;
            if (FUnsent > 0)
                HeldBack = true;
            else
                FLoop.WaitForBudget(*this, TPassLoop::TBudget::Output);
            break;
        }
        const TElementFramer::TResult Result = FFramer.Next(FElement);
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
            FRouter.Dispatch(*this, Type, FElement.body);
            if (Type == "login") {
                // Its text carries the password, which outlives no login.
                FFramer.WipeConsumed();
                TPasswords::Wipe(FElement.body);
            }
        }
        FElement = TVoxlin::tag();
    }
    if (State != TState::Closed)
        Account();
    AbandonedLogin();
}

// A login waiting for its result reads nothing more, but a peer that has
// closed its side meanwhile has given it up: the session closes, and the
// attempt leaves its account's queue.
bool TSession::AbandonedLogin()
{
    if (!FPeerClosed || State != TState::LoggingIn)
        return false;
    Close(false);
    return true;
}
