#include "TConnection.h"

#include <sodium.h>

#include <sys/epoll.h>

#include <algorithm>

TConnection::TConnection(std::unique_ptr<TTransport> Transport, TPassLoop& Loop, THandler& Handler)
    : FTransport(std::move(Transport)), FLoop(Loop), FHandler(Handler)
{
}

TConnection::~TConnection()
{
    FLoop.Count(TPassLoop::TBudget::Output, -static_cast<std::ptrdiff_t>(FUnsent));
    FLoop.Count(TPassLoop::TBudget::Input, -static_cast<std::ptrdiff_t>(FAccountedInput));
}

bool TConnection::Ready(std::uint32_t Events)
{
    if (!FTransport)
        return false;
    if (Events & (EPOLLERR | EPOLLHUP)) {
        FClosing = FDraining = false;
        Break();
        return false;
    }
    // A TLS read may wait for the socket to be writable, and a write for it
    // to be readable.
    if (FReadWaitsWrite && (Events & EPOLLOUT)) {
        FReadWaitsWrite = false;
        Events |= EPOLLIN;
    }
    if (FWriteWaitsRead && (Events & (EPOLLIN | EPOLLRDHUP))) {
        FWriteWaitsRead = false;
        Events |= EPOLLOUT;
    }
    if (Events & (EPOLLIN | EPOLLRDHUP))
        FReadable = true;
    if (Events & EPOLLRDHUP)
        FPeerClosed = true;
    if (Events & EPOLLOUT)
        WriteOut();
    if (!FTransport) // a write failed, and closed the connection
        return false;
    if (FDraining) {
        Drain();
        return false;
    }
    return FReadable;
}

// Reports the break and, when the owner has not cut the connection (it was
// closing gracefully already), releases the transport itself.
void TConnection::Break()
{
    FHandler.Broken();
    if (FTransport) {
        FTransport.reset();
        FHandler.Released();
    }
}

void TConnection::Drain()
{
    char Buffer[4096];
    std::size_t Got = 0;
    TTransport::TResult Result;
    while ((Result = FTransport->Read(Buffer, sizeof Buffer, Got)) == TTransport::TResult::Done) {
    }
    if (Result == TTransport::TResult::Closed || Result == TTransport::TResult::Failed) {
        FTransport.reset();
        FHandler.Released();
    }
}

void TConnection::Hold(std::string_view Element)
{
    FHeld.append(Element);
    FUnsent += Element.size();
    FLoop.Count(TPassLoop::TBudget::Output, static_cast<std::ptrdiff_t>(Element.size()));
    if (FUnsent >= MaxUnsentBytes)
        FFull = true;
}

void TConnection::WaitFrom(std::uint64_t At, std::uint64_t Batch)
{
    while (!FGates.empty() && FGates.back().first >= At && FGates.back().second <= Batch)
        FGates.pop_back();
    if (FGates.empty() || FGates.back().second < Batch)
        FGates.emplace_back(std::max(At, FQueued), Batch);
}

void TConnection::Flush(std::uint64_t Durable)
{
    if (!FTransport)
        return;
    while (!FGates.empty() && FGates.front().second <= Durable)
        FGates.pop_front();
    if (!FGates.empty()) {
        // Only what comes before the first gate still closed.
        const std::size_t Free = static_cast<std::size_t>(FGates.front().first - FQueued);
        if (Free == 0)
            return;
        FQueued += Free;
        FOut.append(FHeld, 0, Free);
        FHeld.erase(0, Free);
        WriteOut();
        return;
    }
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

// Gives the transport as much of FOut as it takes now.
void TConnection::WriteOut()
{
    while (FTransport && FOutPos < FOut.size()) {
        std::size_t N = 0;
        const TTransport::TResult Result = FTransport->Write(FOut.data() + FOutPos, FOut.size() - FOutPos, N);
        if (Result == TTransport::TResult::WantWrite || Result == TTransport::TResult::WantRead) {
            FWriteWaitsRead = Result == TTransport::TResult::WantRead;
            return;
        }
        if (Result != TTransport::TResult::Done) {
            FClosing = false;
            Break();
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
    if (FClosing && FHeld.empty())
        Shut();
}

// All is written after a graceful close: ends this side and waits for the
// peer's close.
void TConnection::Shut()
{
    const TTransport::TResult Result = FTransport->Shutdown();
    if (Result == TTransport::TResult::WantWrite || Result == TTransport::TResult::WantRead) {
        // Called again by the next readiness report (close_notify waits for
        // the socket).
        FWriteWaitsRead = Result == TTransport::TResult::WantRead;
        return;
    }
    FClosing = false;
    FDraining = true;
    Drain();
}

void TConnection::Written(std::size_t Bytes)
{
    const std::size_t N = std::min(Bytes, FUnsent);
    FUnsent -= N;
    FLoop.Count(TPassLoop::TBudget::Output, -static_cast<std::ptrdiff_t>(N));
    FWritten += Bytes;
    while (!FMarks.empty() && FMarks.front().first <= FWritten) {
        const std::uint64_t Tag = FMarks.front().second;
        FMarks.pop_front();
        FHandler.MarkWritten(Tag);
    }
    if (FFull && FUnsent < MaxUnsentBytes / 2)
        FFull = false;
    if (!FFull)
        FHandler.Drained();
}

void TConnection::Cut()
{
    FHeld.clear();
    FGates.clear();
    FTransport.reset();
}

TConnection::TPull TConnection::Pull(bool Wipe)
{
    if (!FReadable || !FTransport)
        return TPull::Nothing;
    if (Pending() + ReadChunkBytes > ReservedBytes && !FLoop.Allows(TPassLoop::TBudget::Input, ReadChunkBytes))
        return TPull::Budget;
    if (FTransport->Handshaking() && !FLoop.HandshakeStep())
        return TPull::Later;
    char Buffer[ReadChunkBytes];
    std::size_t Got = 0;
    const TTransport::TResult Result = FTransport->Read(Buffer, sizeof Buffer, Got);
    if (Result == TTransport::TResult::WantRead || Result == TTransport::TResult::WantWrite) {
        // The next readiness report of the kind it waits for tries again.
        FReadable = false;
        FReadWaitsWrite = Result == TTransport::TResult::WantWrite;
        return TPull::Nothing;
    }
    if (Result != TTransport::TResult::Done)
        return TPull::Broken;
    // A short read emptied the socket, and its next input (or end) is
    // reported anew; but an end of stream reported with the last data
    // (EPOLLRDHUP) is found only by reading on until the read gives 0.
    if (!FPeerClosed && FTransport->Emptied(Got, sizeof Buffer))
        FReadable = false;
    FFramer.Append(std::string_view(Buffer, Got));
    if (Wipe)
        sodium_memzero(Buffer, Got);
    Account();
    return TPull::Taken;
}

void TConnection::Account()
{
    const std::size_t Now = Pending();
    FLoop.Count(TPassLoop::TBudget::Input, static_cast<std::ptrdiff_t>(Now) - static_cast<std::ptrdiff_t>(FAccountedInput));
    FAccountedInput = Now;
}
