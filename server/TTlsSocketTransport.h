// TTlsSocketTransport: a connected TCP socket that speaks TLS from its first
// byte, as a TTransport: the socket set up as TPlainTransport sets it up (and
// closed with it), and a TTlsTransport over its descriptor for every byte.
//
// Owned by its TConnection, like any transport. The TTlsContext it is made
// from must outlive it. The SSL object is made at the peer's first byte (see
// TTlsTransport); until the handshake has finished the transport is
// Handshaking, from the moment it is made.
//
// Reads: a record OpenSSL has taken from the socket and not yet handed out
// is not reported by the socket again, so a read is Emptied only once the
// socket's last read was short and OpenSSL holds nothing (SSL_has_pending):
// until then the connection keeps reading. Shutdown sends close_notify
// first (WantWrite while the socket does not take it), then ends the
// socket's sending side; after a fatal error or the peer's close without
// close_notify, no close_notify is sent.
#pragma once

#include "TTlsTransport.h"
#include "TTransport.h"

class TTlsContext;

class TTlsSocketTransport final : public TTransport {
public:
    // Takes Descriptor, a connected TCP socket.
    TTlsSocketTransport(const TTlsContext& Context, int Descriptor);
    ~TTlsSocketTransport() override;
    TTlsSocketTransport(const TTlsSocketTransport&) = delete;
    TTlsSocketTransport& operator=(const TTlsSocketTransport&) = delete;

    int Descriptor() const override { return FSocket.Descriptor(); }
    bool Ready() const override { return FSocket.Ready(); }
    bool Handshaking() const override { return !FTls.Established(); }
    bool Emptied(std::size_t Got, std::size_t Asked) const override;
    TResult Read(char* Buffer, std::size_t Size, std::size_t& Count) override;
    TResult Write(const char* Data, std::size_t Size, std::size_t& Count) override;
    TResult Shutdown() override;

private:
    static TResult Of(TTlsTransport::TResult Result);

    TPlainTransport FSocket; // declared first: the descriptor outlives the TLS state
    TTlsTransport FTls;
};
