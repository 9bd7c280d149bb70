// TTransport: the one place where a connection's bytes meet its peer. A
// connection reads, writes and ends its sending side only through this
// interface, so that a transport other than a plain socket (TLS) takes its
// place without the connection knowing.
//
// Owned by its TSession, which destroys it as the connection closes; the
// destructor releases the descriptor. Used on the event loop's thread only.
//
// Results. Done: some bytes were moved (Count > 0), or the shutdown is
// complete. WantRead / WantWrite: nothing can be moved now; the call is to be
// made again after the descriptor's next readiness report (a transport may
// need to read to write, or the other way round: the pass loop reports both
// readiness kinds, edge-triggered). Closed: the peer ended its stream (a
// read) or cannot take more (a write). Failed: the connection is broken.
// A transport never blocks, and never reports Done with a Count of 0.
//
// A read that moved fewer bytes than asked may or may not have emptied what
// the descriptor holds: Emptied says whether its next input will be reported
// anew (a plain socket: yes; TLS: only once OpenSSL holds nothing more).
#pragma once

#include <cstddef>

class TTransport {
public:
    enum class TResult { Done, WantRead, WantWrite, Closed, Failed };

    virtual ~TTransport() = default;
    // The descriptor whose readiness the pass loop watches.
    virtual int Descriptor() const = 0;
    // Whether the transport could be set up; one that could not is not used.
    virtual bool Ready() const = 0;
    // Whether the connection is still in a handshake (reads of it are then
    // handshake steps, within the pass loop's budget).
    virtual bool Handshaking() const { return false; }
    // After a read of Got bytes out of Asked: whether nothing more is held
    // for reading, so the descriptor's next readiness report tells of more.
    virtual bool Emptied(std::size_t Got, std::size_t Asked) const { return Got < Asked; }
    // Reads at most Size bytes into Buffer.
    virtual TResult Read(char* Buffer, std::size_t Size, std::size_t& Count) = 0;
    // Writes at most Size bytes of Data.
    virtual TResult Write(const char* Data, std::size_t Size, std::size_t& Count) = 0;
    // Ends the sending side once all was written; reading goes on. Done when
    // it is ended; WantWrite (or WantRead) when it must be called again once
    // the descriptor is ready (TLS: close_notify waits for the socket).
    virtual TResult Shutdown() = 0;
};

// A connected TCP socket, plainly: non-blocking, no delay for small writes.
class TPlainTransport final : public TTransport {
public:
    // Takes Descriptor; Ready says whether it could be set up (non-blocking,
    // TCP_NODELAY). It is closed by the destructor either way.
    explicit TPlainTransport(int Descriptor);
    ~TPlainTransport() override;
    TPlainTransport(const TPlainTransport&) = delete;
    TPlainTransport& operator=(const TPlainTransport&) = delete;

    bool Ready() const override { return FReady; }
    int Descriptor() const override { return FFd; }
    TResult Read(char* Buffer, std::size_t Size, std::size_t& Count) override;
    TResult Write(const char* Data, std::size_t Size, std::size_t& Count) override;
    TResult Shutdown() override;

private:
    int FFd;
    bool FReady = false;
};
