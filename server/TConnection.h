// TConnection: one peer's byte stream, and nothing of what it means: its
// transport, the framer that cuts its input into elements, the output held
// for the end of the pass and the output given to the transport and not yet
// taken, and the rules of reading, writing and closing. It knows nothing of
// users, logins or mail; it reports upward through THandler.
//
// Owned by its TSession, which is its handler and outlives it. It may touch
// the pass loop's budget counts (Count, Allows) and nothing else of the
// server. Used on the event loop's thread only.
//
// Output. Hold appends an element to the output held for this pass; Flush
// (at the end of the pass, after its commit) gives it to the transport, as
// far as it takes it now, the rest as it becomes writable. A mark (Mark)
// names the end of the output held so far; once every byte up to it has been
// written, MarkWritten reports its tag. Output not yet taken (Unsent) is
// counted in the loop's output budget; at MaxUnsentBytes the connection is
// Full, and under half of it again a write reports Drained.
//
// Durability. Output may have to wait for a batch of the store (WaitFrom):
// from a byte of the held output on, nothing is given to the transport
// before Flush is told that batch is durable. Gates only grow along the
// stream, so what waits holds back everything held after it, and the order
// of the output is the order it was held in.
//
// Input. Pull takes at most ReadChunkBytes more from the transport into the
// framer, within the input budget (beyond ReservedBytes of pending input it
// takes only what the budget allows); the framer's pending bytes are counted
// in the loop's input budget (Account). A read that emptied the transport
// (TTransport::Emptied) ends the reading until the next readiness report,
// unless the peer's end of stream was reported: then reading goes on until
// the transport says Closed. While the transport is in its handshake, each
// read is a handshake step, taken only within the loop's handshake budget
// for the pass (TPassLoop::HandshakeStep); beyond it Pull answers Later. A
// read that waits for the descriptor to be writable (TLS) goes on at its
// next write readiness, and a write that waits for it to be readable at its
// next read readiness.
//
// Closing. Cut releases the transport at once, dropping what is held.
// CloseGracefully lets what is held and unsent go first, then ends the
// sending side (TLS: close_notify first, as soon as the socket takes it) and
// waits for the peer's close (the owner bounds the wait);
// the transport is then released and Released reported. A failed read or
// write, or an error or hang-up report, reports Broken.
#pragma once

#include "TElementFramer.h"
#include "TPassLoop.h"
#include "TTransport.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

class TConnection {
public:
    class THandler {
    public:
        // Every byte up to the mark with Tag has been written.
        virtual void MarkWritten(std::uint64_t Tag) = 0;
        // A write left the output under half of MaxUnsentBytes.
        virtual void Drained() = 0;
        // The connection broke: the owner closes (at least Cut).
        virtual void Broken() = 0;
        // The transport has been released after a graceful close or a break
        // that Broken did not cut: the owner may go.
        virtual void Released() = 0;

    protected:
        ~THandler() = default;
    };

    enum class TPull {
        Taken,   // some input went into the framer
        Nothing, // none is there now (or the connection is closed)
        Budget,  // the input budget holds it back
        Later,   // the pass's handshake budget is spent: try on the next pass
        Broken,  // the read failed or the stream ended: Broken was not reported
    };

    // Text taken from the transport at a time.
    static constexpr std::size_t ReadChunkBytes = 16 * 1024;
    // Once empty, an output buffer larger than this is released.
    static constexpr std::size_t KeptOutputBytes = 4 * 1024;
    // Output a peer may leave unread before the connection is Full.
    static constexpr std::size_t MaxUnsentBytes = 1024 * 1024;
    // Pending input and unsent output within which the budget is not asked.
    static constexpr std::size_t ReservedBytes = 16 * 1024;

    TConnection(std::unique_ptr<TTransport> Transport, TPassLoop& Loop, THandler& Handler);
    ~TConnection();
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    // Whether the transport is still held.
    bool Open() const { return FTransport != nullptr; }
    int Descriptor() const { return FTransport ? FTransport->Descriptor() : -1; }
    // Whether the transport is still in its handshake (TLS).
    bool Handshaking() const { return FTransport && FTransport->Handshaking(); }

    // The loop's readiness report (epoll events); returns whether input may
    // be waiting for the owner to read (Pull).
    bool Ready(std::uint32_t Events);
    // Whether the peer has ended its side (EPOLLRDHUP was reported).
    bool PeerClosed() const { return FPeerClosed; }

    void Hold(std::string_view Element);
    void Mark(std::uint64_t Tag) { FMarks.emplace_back(FQueued + FHeld.size(), Tag); }
    void DropMarks() { FMarks.clear(); }
    // Gives the transport the held output no gate holds back: Durable is
    // the newest durable batch of the store.
    void Flush(std::uint64_t Durable);
    // The position of the end of the held output in the whole stream.
    std::uint64_t HeldEnd() const { return FQueued + FHeld.size(); }
    // Everything held from At (a HeldEnd) on, and everything held later,
    // waits until Batch is durable.
    void WaitFrom(std::uint64_t At, std::uint64_t Batch);
    // Whether held output waits for a batch.
    bool Waiting() const { return !FHeld.empty() && FTransport; }

    // Wipe: the input may hold a password, and the read buffer is wiped.
    TPull Pull(bool Wipe);
    TElementFramer& Framer() { return FFramer; }
    std::size_t Pending() const { return FFramer.Pending(); }
    // Counts the framer's pending input in the budget.
    void Account();

    std::size_t Unsent() const { return FUnsent; }
    // Bytes ever written to the transport.
    std::uint64_t Written() const { return FWritten; }
    bool Full() const { return FFull; }

    void Cut();
    void CloseGracefully() { FClosing = true; }

private:
    void WriteOut();
    void Written(std::size_t Bytes);
    void Shut();
    void Drain();
    void Break();

    std::unique_ptr<TTransport> FTransport; // none once released
    TPassLoop& FLoop;
    THandler& FHandler;
    TElementFramer FFramer;
    bool FReadable = true;    // the transport may hold input not yet taken
    bool FReadWaitsWrite = false; // the last read wants write readiness
    bool FWriteWaitsRead = false; // the last write wants read readiness
    bool FPeerClosed = false; // the peer has ended its side (EPOLLRDHUP)
    std::string FHeld;        // held for this pass, or waiting for its batch
    // The gates: from this position of the stream on, output waits for this
    // batch (both grow along the deque).
    std::deque<std::pair<std::uint64_t, std::uint64_t>> FGates;
    std::string FOut;         // given to the transport and not yet taken by it
    std::size_t FOutPos = 0;
    std::size_t FUnsent = 0;
    std::size_t FAccountedInput = 0;
    bool FFull = false;
    bool FClosing = false;  // closed gracefully; shuts its side once all is written
    bool FDraining = false; // shut; waits for the peer's close
    // Bytes ever given to the transport and ever written by it, and the
    // marks waiting for their last byte to be written.
    std::uint64_t FQueued = 0;
    std::uint64_t FWritten = 0;
    std::list<std::pair<std::uint64_t, std::uint64_t>> FMarks;
};
