// TTlsTransport: one server-side TLS connection over a non-blocking socket
// descriptor (or, for tests and fuzzing, over a BIO), as calls that never
// block: each says what it did or what it waits for.
//
// Owned by its connection. It does not own the descriptor (the connection
// closes it, after this object is gone or with it); it owns its SSL object
// and a BIO given to it. The TTlsContext it is made from must outlive it.
//
// The SSL object is made only when the peer's first byte has arrived, so a
// connection that never speaks costs no TLS memory; it is made from the
// context's pair at that moment. The handshake runs inside Read (and Write):
// call Read when the socket is readable, and again after WantWrite once it
// is writable; call Write when writable, and again after WantRead once it is
// readable. A Read that returned Data may have more: read until WantRead
// (OpenSSL may hold decrypted data the socket will never report again, see
// HasPending).
//
// Every OpenSSL call starts with an empty error queue. A peer that closes
// the connection without close_notify gives Closed, as does its
// close_notify. After Failed, or a close without close_notify, nothing more
// is sent: no alert and no close_notify.
#pragma once

#include <cstddef>

class TTlsContext;
using SSL = struct ssl_st;
using BIO = struct bio_st;

class TTlsTransport {
public:
    enum class TResult {
        Data,      // Got/Written bytes (at least one) were read or written
        WantRead,  // nothing now; call again once the socket is readable
        WantWrite, // nothing now; call again once the socket is writable
        Closed,    // the peer closed (with or without close_notify); or, from Shutdown, done
        Failed,    // a fatal error (not TLS, a bad record, a failed handshake, a socket error)
    };

    // Over Descriptor, a connected non-blocking socket.
    TTlsTransport(const TTlsContext& Context, int Descriptor);
    // Over Bio, which it takes (a memory or pair BIO).
    TTlsTransport(const TTlsContext& Context, BIO* Bio);
    ~TTlsTransport();
    TTlsTransport(const TTlsTransport&) = delete;
    TTlsTransport& operator=(const TTlsTransport&) = delete;

    // Reads at most Size bytes of plaintext into Buffer.
    TResult Read(char* Buffer, std::size_t Size, std::size_t& Got);
    // Writes at most Size bytes of Data, perhaps fewer. After WantRead or
    // WantWrite, call again with the same bytes first (more may follow them;
    // the buffer itself may have moved).
    TResult Write(const char* Data, std::size_t Size, std::size_t& Written);
    // Sends close_notify, once: Closed when it is sent or there is nothing to
    // send (no handshake finished, a fatal error, the peer gone), WantWrite
    // when it waits for the socket (call again). It does not wait for the
    // peer's close_notify.
    TResult Shutdown();

    // OpenSSL holds input already taken from the socket (a record, or a part
    // of one, not yet read): the socket will not report it again, so Read
    // again before waiting (it may still answer WantRead, for a record whose
    // rest has not come).
    bool HasPending() const;
    // The last socket read took less than it asked for (the socket was empty
    // then) and OpenSSL holds nothing: like a short recv, the socket's next
    // input is reported anew, so a reader may stop before WantRead.
    bool Drained() const { return FSocketEmptied && !HasPending(); }
    // The handshake has finished.
    bool Established() const;
    // The SSL object exists (the first byte came).
    bool Started() const { return FSsl != nullptr; }

private:
    bool Start(TResult& Result);
    TResult Error(int Return);
    static long Observe(BIO* Bio, int Operation, const char* Data, std::size_t Size, int, long, int Return,
                        std::size_t* Processed);

    const TTlsContext& FContext;
    int FFd = -1;
    BIO* FBio = nullptr; // given, until the SSL object takes it
    SSL* FSsl = nullptr;
    bool FFatal = false;    // nothing more may be sent
    bool FShutDone = false; // close_notify sent
    bool FSocketEmptied = false; // the last read of the socket was short
};
