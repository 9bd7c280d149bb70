#include "TSession.h"

#include "TRouter.h"

#include <QTcpSocket>
#include <QTimer>

TSession::TSession(TRouter& Router, QTcpSocket* Socket, QObject* Parent)
    : QObject(Parent), FRouter(Router), FSocket(Socket)
{
    Socket->setParent(this);
    Socket->setReadBufferSize(ReadBufferBytes);
    QObject::connect(Socket, &QTcpSocket::readyRead, this, [this] { Run(); });
    QObject::connect(Socket, &QTcpSocket::bytesWritten, this, [this](qint64 Bytes) { Written(Bytes); });
    QObject::connect(Socket, &QTcpSocket::disconnected, this, [this] { Close(false); });
    FRouter.Attach(*this);
}

TSession::~TSession()
{
    if (State != TState::Closed)
        FRouter.Detach(*this);
    FRouter.Count(TRouter::TBudget::Output, -static_cast<std::ptrdiff_t>(FUnsent));
    FRouter.Count(TRouter::TBudget::Input, -static_cast<std::ptrdiff_t>(FAccountedInput + FAccountedWork));
    FRouter.Forget(*this);
}

bool TSession::CanTake(std::size_t Bytes) const
{
    if (State != TState::LoggedIn || FFull || FUnsent + Bytes > MaxUnsentBytes)
        return false;
    return FUnsent + Bytes <= TRouter::ReservedBytes || FRouter.Allows(TRouter::TBudget::Output, Bytes);
}

void TSession::Send(std::string_view Element)
{
    if (State == TState::Closed)
        return;
    FHeld.append(Element);
    FUnsent += Element.size();
    FRouter.Count(TRouter::TBudget::Output, static_cast<std::ptrdiff_t>(Element.size()));
    SliceProduced += Element.size();
    if (FUnsent >= MaxUnsentBytes)
        FFull = true;
    FRouter.Held(*this);
}

void TSession::SendMail(const TStore::TMail& Mail)
{
    Send(Mail.Element);
    FMailMarks.emplace_back(FQueued + FHeld.size(), Mail.Id);
}

void TSession::Flush()
{
    if (!FHeld.empty() && FSocket->state() == QAbstractSocket::ConnectedState) {
        // Written at once as far as the connection takes it, so that the
        // socket's write notifier is needed only for a rest.
        FSocket->write(FHeld.data(), static_cast<qint64>(FHeld.size()));
        FQueued += FHeld.size();
        FSocket->flush();
    }
    FHeld.clear();
    if (FHeld.capacity() > SliceBytes)
        std::string().swap(FHeld);
    if (FClosing) {
        FClosing = false;
        if (FSocket->state() != QAbstractSocket::ConnectedState) {
            deleteLater();
            return;
        }
        QObject::connect(FSocket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        QTimer::singleShot(ClosingGraceMs, this, [this] {
            FSocket->abort();
            deleteLater();
        });
        FSocket->disconnectFromHost();
    }
}

void TSession::Written(qint64 Bytes)
{
    const std::size_t N = std::min(static_cast<std::size_t>(Bytes), FUnsent);
    FUnsent -= N;
    FRouter.Count(TRouter::TBudget::Output, -static_cast<std::ptrdiff_t>(N));
    FWritten += static_cast<std::uint64_t>(Bytes);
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

void TSession::CountWork(std::ptrdiff_t Bytes)
{
    FAccountedWork = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(FAccountedWork) + Bytes);
    FRouter.Count(TRouter::TBudget::Input, Bytes);
}

void TSession::Close(bool Graceful)
{
    if (State == TState::Closed)
        return;
    FRouter.Detach(*this);
    State = TState::Closed;
    FMailMarks.clear();
    CountWork(-static_cast<std::ptrdiff_t>(FAccountedWork));
    RosterWork.clear();
    QObject::disconnect(FSocket, &QTcpSocket::readyRead, this, nullptr);
    QObject::disconnect(FSocket, &QTcpSocket::disconnected, this, nullptr);
    if (Graceful && FSocket->state() == QAbstractSocket::ConnectedState) {
        // What is held goes out after the pass's commit, and then the close.
        FClosing = true;
        FRouter.Held(*this);
        return;
    }
    FHeld.clear();
    if (FSocket->state() != QAbstractSocket::UnconnectedState)
        FSocket->abort();
    deleteLater();
}

// Takes at most ReadChunkBytes more from the socket into the framer; false
// when nothing was taken.
bool TSession::Pull()
{
    if (FSocket->bytesAvailable() <= 0)
        return false;
    if (Pending() + ReadChunkBytes > TRouter::ReservedBytes && !FRouter.Allows(TRouter::TBudget::Input, ReadChunkBytes)) {
        FRouter.WaitForBudget(*this, TRouter::TBudget::Input);
        return false;
    }
    char Buffer[ReadChunkBytes];
    const qint64 Got = FSocket->read(Buffer, static_cast<qint64>(sizeof Buffer));
    if (Got <= 0)
        return false;
    const bool Idle = Pending() == 0;
    FFramer.Append(std::string_view(Buffer, static_cast<std::size_t>(Got)));
    if (Idle && Pending() > 0 && ElementSince < 0)
        ElementSince = FRouter.Now();
    Account();
    return true;
}

void TSession::Account()
{
    const std::size_t Now = Pending();
    FRouter.Count(TRouter::TBudget::Input, static_cast<std::ptrdiff_t>(Now) - static_cast<std::ptrdiff_t>(FAccountedInput));
    FAccountedInput = Now;
}

void TSession::Run()
{
    if (State == TState::Closed || State == TState::LoggingIn)
        return;
    if (SlicePass == FRouter.Pass()) {
        FRouter.Schedule(*this);
        return;
    }
    SlicePass = FRouter.Pass();
    SliceProduced = 0;
    if (Stalled && Pending() > 0)
        ElementSince = FRouter.Now();
    Stalled = HeldBack = false;
    int Elements = 0;
    while (State == TState::Connected || State == TState::LoggedIn) {
        const bool Done = FRouter.Continue(*this);
        if (SliceProduced >= SliceBytes || Elements >= SliceElements) {
            Stalled = true;
            FRouter.Schedule(*this);
            break;
        }
        if (!Done || FFull) {
            // Held back by this connection's output, which a drain resumes,
            // or else by the total budget.
            Stalled = true;
            if (FUnsent > 0)
                HeldBack = true;
            else
                FRouter.WaitForBudget(*this, TRouter::TBudget::Output);
            break;
        }
        const TElementFramer::TResult Result = FFramer.Next(FElement);
        if (Result == TElementFramer::TResult::NeedMore) {
            if (Pull())
                continue;
            Stalled = InBudgetList;
            break;
        }
        if (Result != TElementFramer::TResult::Element && Result != TElementFramer::TResult::Dropped) {
            Close(false);
            return;
        }
        ++Elements;
        ElementSince = Pending() > 0 ? FRouter.Now() : -1;
        if (Result == TElementFramer::TResult::Element) {
            const std::string Type = TVoxlin::FindAttribute(FElement.attributes.get(), "type");
            FRouter.Dispatch(*this, Type, FElement.body);
        }
        FElement = TVoxlin::tag();
    }
    if (State != TState::Closed)
        Account();
}
