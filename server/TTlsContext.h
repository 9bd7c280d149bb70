// TTlsContext: the server's TLS settings and its certificate and key, as one
// OpenSSL context that every new TLS connection is made from.
//
// Owned by TVoxlinServer's caller (main); it outlives every connection made
// from it. A connection's SSL object holds its own reference to the context
// it was made from, so Load replacing the pair leaves existing connections
// with theirs while new ones take the new pair.
//
// Settings: TLS 1.2 at least (1.3 preferred, the highest both sides speak);
// renegotiation off; no session tickets and no session cache (every
// handshake is a full one, and the server keeps no state between them);
// buffers released while a connection is idle; partial writes, from a buffer
// that may move between retries; plaintext records cleansed once read; reads
// ahead (as much of the socket as the buffer takes).
//
// Key handling: the key file must be readable by its owner alone (no read
// bit for group or others), the key must match the certificate, and both
// files must be readable PEM (the certificate file may hold a chain after
// the server's certificate; the key must not be encrypted). The text of the
// key is wiped from memory once parsed. Error texts name files and reasons
// only, never any key material.
//
// Not thread-safe: used from the event loop's thread only.
#pragma once

#include <cstddef>
#include <string>

using SSL_CTX = struct ssl_ctx_st;
using SSL = struct ssl_st;

class TTlsContext {
public:
    // A certificate or key file larger than this is refused as unreadable.
    static constexpr std::size_t MaxFileBytes = 1024 * 1024;

    TTlsContext() = default;
    ~TTlsContext();
    TTlsContext(const TTlsContext&) = delete;
    TTlsContext& operator=(const TTlsContext&) = delete;

    // Reads the certificate (chain) at CertPath and the key at KeyPath and,
    // when both pass the checks above, makes them the pair of every new
    // connection and returns true. Otherwise returns false with the reason
    // in ErrorString, one line, and the pair in use (if any) stays.
    bool Load(const std::string& CertPath, const std::string& KeyPath);
    // Load again from the paths of the last successful Load (a renewed pair).
    bool Reload() { return Load(FCertPath, FKeyPath); }
    // Whether a pair is loaded.
    bool Loaded() const { return FContext != nullptr; }
    const std::string& ErrorString() const { return FError; }

    // A new server-side SSL object on the current pair, in accept state, with
    // no descriptor or BIO yet; the caller owns it (SSL_free). Null when no
    // pair is loaded or OpenSSL fails.
    SSL* NewConnection() const;

private:
    bool Fail(std::string Reason);

    SSL_CTX* FContext = nullptr;
    std::string FCertPath;
    std::string FKeyPath;
    std::string FError;
};
