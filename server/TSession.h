// TSession: one client of the server: its connection (TConnection: the
// transport, the framer, the output held and unsent, the read and write
// rules), its state (logged in, and as whom), and the slices in which it
// reads and acts on its input. It is its connection's handler: a written
// mark of kept mail goes to the router (MailWritten), a drain lets it read
// again (Drained), a break closes it. What the server knows of the client
// beyond that is the router's (presence, nickname, a login under way) and its
// components' (kept mail: TMailDelivery; roster answers: TRosterPaginator).
//
// Owned by TVoxlinServer (as a Qt child); once closed it deletes itself on a
// later pass. The router is told of its start (Attach) and, once, of its end
// (Detach). The pass loop reports its descriptor's readiness (Ready), runs
// its slices (Run) and writes what it holds (Flush).
//
// Input is read in slices: each pass of the event loop a session reads at
// most SliceElements elements or produces at most SliceBytes of output, and
// then waits for the next pass, so every connection gets its turn. Output is
// held during the pass and written once the pass loop has committed the
// pass's changes (Flush).
//
// Output the peer has not read is bounded: once Unsent reaches
// MaxUnsentBytes, or exceeds TConnection::ReservedBytes while the total
// budget's output part is spent, the session stops reading the peer's input
// (TCP flow control then holds the peer back), whatever its state, and takes
// no further messages; the router keeps those in the store. So no answer to
// any element is produced beyond the bound. It reads again once Unsent is
// back under half of the bound (or the budget's output part under half).
//
// A TLS session reads and writes through a TTlsSocketTransport; until its
// handshake has finished it is not logged in either, and it takes a
// handshake step only within the pass loop's budget for the pass.
#pragma once

#include "TConnection.h"
#include "TElementFramer.h"
#include "TStore.h"
#include "TTransport.h"
#include "TVoxlin.h"

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

class TPassLoop;
class TRouter;
class TTlsContext;

class TSession : public QObject, private TConnection::THandler {
public:
    enum class TState {
        Connected, // not logged in yet
        LoggingIn, // a login waits for its result; nothing else is read meanwhile
        LoggedIn,
        Closed,    // nothing more is read or written
    };

    // Elements read, and bytes of output produced, in one slice.
    static constexpr int SliceElements = 8;
    static constexpr std::size_t SliceBytes = 64 * 1024;
    // The connection's limits (TConnection).
    static constexpr std::size_t ReadChunkBytes = TConnection::ReadChunkBytes;
    static constexpr std::size_t KeptOutputBytes = TConnection::KeptOutputBytes;
    static constexpr std::size_t MaxUnsentBytes = TConnection::MaxUnsentBytes;
    // A graceful close waits at most this long for the peer to take the rest.
    static constexpr int ClosingGraceMs = 10000;

    // Takes Descriptor, a connected TCP socket (a TPlainTransport); with
    // Tls, the connection speaks TLS from its first byte, on Tls's pair (Tls
    // outlives it).
    TSession(TRouter& Router, int Descriptor, QObject* Parent, const TTlsContext* Tls = nullptr);
    // Takes Transport, over which every byte is read and written.
    TSession(TRouter& Router, std::unique_ptr<TTransport> Transport, QObject* Parent);
    ~TSession() override;

    // Whether an element of Bytes may be sent now: the session is logged in,
    // its unsent output stays within MaxUnsentBytes and the router's total
    // budget allows it.
    bool CanTake(std::size_t Bytes) const;
    // Appends one element to the output held for this pass; counts it toward
    // the slice.
    void Send(std::string_view Element);
    // As Send, for a kept message: once it has been written to the
    // connection, the router is told (TRouter::MailWritten).
    void SendMail(const TStore::TMail& Mail);
    // Writes the held output to the socket, as far as it takes it now and
    // as far as the store's durable batches allow; the rest follows as it
    // becomes writable, or durable.
    void Flush();
    // Output held from now on waits until the store's Batch is durable (a
    // change the session caused went into it). An element that changes the
    // store has its own output, and everything after it, held so by Run.
    void WaitForBatch(std::uint64_t Batch);
    // Runs Act, an action of the session's outside its elements (an answer
    // the store gave later): when it changes the store, its output and all
    // that follows wait for that batch, as an element's.
    void Acting(const std::function<void()>& Act);
    // Whether held output waits for a batch to be durable.
    bool WaitsForBatch() const { return FConnection.Waiting(); }
    // The poller's report: epoll events of the socket.
    void Ready(std::uint32_t Events);
    // Output produced and not yet taken by the peer's connection.
    std::size_t Unsent() const { return FConnection.Unsent(); }
    // Input held, read from the socket but not yet taken as elements.
    std::size_t Pending() const { return FConnection.Pending(); }
    // A TLS connection whose handshake has not finished.
    bool Handshaking() const { return FConnection.Handshaking(); }
    // Whether it holds input beyond what any connection may hold without
    // asking the budget (TConnection::ReservedBytes).
    bool HoldsInput() const { return Pending() > TConnection::ReservedBytes; }
    // Bytes ever written to the peer's connection.
    std::uint64_t Written() const { return FConnection.Written(); }

    // Ends the session. Gracefully, what was written still leaves before the
    // connection is closed; otherwise the connection is cut at once.
    void Close(bool Graceful);
    // Reads and acts on one slice of input; the router calls it again on a
    // later pass while more is waiting.
    void Run();
    // Whether the output bound holds the session back: set at
    // MaxUnsentBytes, cleared under half of it.
    bool Full() const { return FConnection.Full(); }
    // Whether the session may produce output for its next element: not Full,
    // and within ReservedBytes or the total budget's output part.
    bool OutputRoom() const;

    TState State = TState::Connected;
    // The peer's IP address as text, set by the server as it accepts.
    std::string Address;
    // The account's name once logged in (the router's presence and nickname
    // for the client are its own).
    std::string User;

    // Kept mail (TMailDelivery's alone): the newest id handed to the output,
    // and the newest id written to the connection.
    TStore::TId MailAfter = TStore::NoId;
    TStore::TId MailWritten = TStore::NoId;

    // Milliseconds on the router's clock: when the connection was made, and
    // since when the element under way has been waiting (-1: none).
    std::int64_t ConnectedAt = 0;
    std::int64_t ElementSince = -1;
    // Output produced in the current slice.
    std::size_t SliceProduced = 0;
    // The pass of the last slice.
    std::uint64_t SlicePass = 0;
    // The last slice stopped at the output bound; a drain resumes it.
    bool HeldBack = false;
    // The router waits for the store to act on the element under way: no
    // more is read until it clears this and schedules the session.
    bool Paused = false;
    // The last slice stopped for a reason of the server's (its slice, an
    // output bound, the total budget), not for want of input; the element
    // under way is then not timed, unless the session HoldsInput.
    bool Stalled = false;
    // The router's: since when the session has held budget with output
    // waiting that its peer does not take (-1: it does not), and Written then.
    std::int64_t HeldSince = -1;
    std::uint64_t HeldWritten = 0;
    // The pass loop's own marks: on its lists for the end of the pass. No
    // one else touches them.
    struct TLoopMarks {
        bool InRunList = false;
        bool InFlushList = false;
        bool InBudgetList = false;
        bool InDurableList = false;
    } LoopMarks;

private:
    // TConnection::THandler
    void MarkWritten(std::uint64_t Tag) override;
    void Drained() override;
    void Broken() override;
    void Released() override;

    bool Pull();
    bool AbandonedLogin();

    TRouter& FRouter;
    TPassLoop& FLoop;
    bool FSetUp;
    TConnection FConnection;
    TVoxlin::tag FElement;
};
