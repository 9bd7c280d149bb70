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
#pragma once

#include <cstddef>

class TTransport {
public:
    enum class TResult { Done, WantRead, WantWrite, Closed, Failed };

    virtual ~TTransport() = default;
    // The descriptor whose readiness the pass loop watches.
    virtual int Descriptor() const = 0;
    // Reads at most Size bytes into Buffer.
    virtual TResult Read(char* Buffer, std::size_t Size, std::size_t& Count) = 0;
    // Writes at most Size bytes of Data.
    virtual TResult Write(const char* Data, std::size_t Size, std::size_t& Count) = 0;
    // Ends the sending side once all was written; reading goes on.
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

    bool Ready() const { return FReady; }
    int Descriptor() const override { return FFd; }
    TResult Read(char* Buffer, std::size_t Size, std::size_t& Count) override;
    TResult Write(const char* Data, std::size_t Size, std::size_t& Count) override;
    TResult Shutdown() override;

private:
    int FFd;
    bool FReady = false;
};
