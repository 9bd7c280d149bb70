// The server's TLS read path: a session's input through TTlsTransport over a
// memory BIO pair, into the element framer.
//
// Byte 0: bit 0 set, a real client completes a TLS 1.3 handshake and sends
// the stream as application data; clear, the stream is the peer's raw bytes
// from the first one (an attacker without a handshake). Bit 1: the client
// ends with close_notify (else with a bare EOF). Bit 2: the last quarter of
// the stream goes raw onto the wire after the client's records. Bits 4-6:
// the pipe holds 256 << n bytes. Byte 1: the server reads 1 + 61 * n bytes at
// a time. Byte 2: the client writes pieces of 1 + 97 * n bytes (at
// least a 256th of the stream). The rest is
// the stream.
//
// Checked: raw bytes never give plaintext; the plaintext read is exactly what
// the client sent through TLS, all of it available by reading until
// WantRead after each piece (nothing held back for a socket event that would
// never come); a clean end gives Closed, never Failed, and close_notify goes
// back only after the peer's own; the framer yields the same elements from
// the pieces as from the whole text.
#include "Check.h"

#include <TElementFramer.h>
#include <TTlsContext.h>
#include <TTlsTransport.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using TResult = TTlsTransport::TResult;

TTlsContext* Server = nullptr;
SSL_CTX* Client = nullptr;

// A throw-away P-256 pair, made at start and loaded from owner-only files.
void MakeServer()
{
    EVP_PKEY* Key = EVP_EC_gen("P-256");
    X509* Cert = X509_new();
    X509_set_version(Cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(Cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(Cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(Cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(Cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(Cert, X509_get_subject_name(Cert));
    X509_set_pubkey(Cert, Key);
    X509_sign(Cert, Key, EVP_sha256());
    char Dir[] = "/tmp/voxlin-fuzz-tls-XXXXXX";
    FUZZ_CHECK(::mkdtemp(Dir) != nullptr);
    const std::string CertPath = std::string(Dir) + "/server.crt", KeyPath = std::string(Dir) + "/server.key";
    ::umask(077);
    FILE* F = std::fopen(CertPath.c_str(), "w");
    PEM_write_X509(F, Cert);
    std::fclose(F);
    F = std::fopen(KeyPath.c_str(), "w");
    PEM_write_PrivateKey(F, Key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(F);
    Server = new TTlsContext;
    FUZZ_CHECK(Server->Load(CertPath, KeyPath));
    ::unlink(CertPath.c_str());
    ::unlink(KeyPath.c_str());
    ::rmdir(Dir);
    X509_free(Cert);
    EVP_PKEY_free(Key);
    Client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(Client, TLS1_3_VERSION);
}

// What the server reads now, until it waits or ends.
TResult Drain(TTlsTransport& T, std::size_t Size, std::string& Into, std::vector<std::string>& Pieces)
{
    std::vector<char> Buffer(Size);
    for (;;) {
        std::size_t Got = 0;
        const TResult R = T.Read(Buffer.data(), Size, Got);
        if (R != TResult::Data) {
            FUZZ_CHECK(Got == 0);
            return R;
        }
        FUZZ_CHECK(Got > 0 && Got <= Size);
        Into.append(Buffer.data(), Got);
        Pieces.emplace_back(Buffer.data(), Got);
    }
}

// The framer's results and elements, for text given in these pieces.
std::string Frame(const std::vector<std::string>& Pieces)
{
    TElementFramer Framer;
    TVoxlin::tag Tag;
    std::string Trace;
    for (const std::string& Piece : Pieces) {
        Framer.Append(Piece);
        for (;;) {
            const TElementFramer::TResult R = Framer.Next(Tag);
            if (R == TElementFramer::TResult::NeedMore)
                break;
            Trace += std::to_string(static_cast<int>(R));
            if (R == TElementFramer::TResult::Element)
                Trace.append(Tag.body.data(), Tag.body.size());
            Trace += '\n';
            if (R == TElementFramer::TResult::Garbage || R == TElementFramer::TResult::Overflow)
                return Trace;
            Tag = TVoxlin::tag();
        }
    }
    return Trace;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    if (Server == nullptr)
        MakeServer();
    if (Size < 3)
        return 0;
    const std::uint8_t Mode = Data[0];
    const std::size_t Pipe = std::size_t(256) << ((Mode >> 4) & 7);
    const std::size_t ReadSize = 1 + 61 * std::size_t(Data[1]);
    const std::string Stream(reinterpret_cast<const char*>(Data) + 3, Size - 3);
    // At most about 256 writes a run, whatever the stream's size.
    const std::size_t PieceSize = std::max(1 + 97 * std::size_t(Data[2]), Stream.size() / 256);

    BIO* ServerEnd = nullptr;
    BIO* ClientEnd = nullptr;
    FUZZ_CHECK(BIO_new_bio_pair(&ServerEnd, Pipe, &ClientEnd, Pipe) == 1);
    TTlsTransport Transport(*Server, ServerEnd);
    std::string Received;
    std::vector<std::string> Pieces;

    if ((Mode & 1) == 0) {
        // Raw bytes, as much as the pipe takes at a time.
        std::size_t Sent = 0;
        TResult R = TResult::WantRead;
        while (Sent < Stream.size() && (R == TResult::WantRead || R == TResult::WantWrite)) {
            const int W = BIO_write(ClientEnd, Stream.data() + Sent, static_cast<int>(std::min(PieceSize, Stream.size() - Sent)));
            if (W > 0)
                Sent += static_cast<std::size_t>(W);
            R = Drain(Transport, ReadSize, Received, Pieces);
            // What the server wrote (its answer, an alert) is taken away.
            std::vector<char> Sink(Pipe);
            while (BIO_read(ClientEnd, Sink.data(), static_cast<int>(Sink.size())) > 0) {
            }
        }
        FUZZ_CHECK(Received.empty());
        // Nothing more goes out: no close_notify without a handshake.
        const std::size_t Pending = BIO_ctrl_pending(ClientEnd);
        FUZZ_CHECK(Transport.Shutdown() == TResult::Closed);
        FUZZ_CHECK(BIO_ctrl_pending(ClientEnd) == Pending);
        BIO_free(ClientEnd);
        ERR_clear_error();
        return 0;
    }

    SSL* Peer = SSL_new(Client);
    SSL_set_connect_state(Peer);
    SSL_set_bio(Peer, ClientEnd, ClientEnd);
    bool Established = false;
    for (int Round = 0; Round < 64 && !Established; ++Round) {
        ERR_clear_error();
        const int H = SSL_do_handshake(Peer);
        FUZZ_CHECK(H == 1 || SSL_get_error(Peer, H) == SSL_ERROR_WANT_READ);
        // A small pipe holds the server's flight back: its read waits to write.
        const TResult R = Drain(Transport, ReadSize, Received, Pieces);
        FUZZ_CHECK(R == TResult::WantRead || R == TResult::WantWrite);
        Established = H == 1 && Transport.Established();
    }
    FUZZ_CHECK(Established);

    const bool Tail = (Mode & 4) != 0;
    const std::size_t CleanSize = Tail ? Stream.size() - Stream.size() / 4 : Stream.size();
    std::size_t Sent = 0;
    while (Sent < CleanSize) {
        std::size_t W = 0;
        ERR_clear_error();
        const int Written = SSL_write_ex(Peer, Stream.data() + Sent, std::min(PieceSize, CleanSize - Sent), &W);
        if (Written == 1)
            Sent += W;
        else
            FUZZ_CHECK(SSL_get_error(Peer, Written) == SSL_ERROR_WANT_WRITE);
        FUZZ_CHECK(Drain(Transport, ReadSize, Received, Pieces) == TResult::WantRead);
        // A whole write is in complete records on the wire: reading until
        // WantRead has taken all of it.
        if (Written == 1)
            FUZZ_CHECK(Received.size() == Sent);
    }
    FUZZ_CHECK(Received == Stream.substr(0, CleanSize));

    if (Tail) {
        const std::string Raw = Stream.substr(CleanSize);
        std::size_t Put = 0;
        TResult R = TResult::WantRead;
        while (Put < Raw.size() && R == TResult::WantRead) {
            const int W = BIO_write(ClientEnd, Raw.data() + Put, static_cast<int>(Raw.size() - Put));
            if (W > 0)
                Put += static_cast<std::size_t>(W);
            R = Drain(Transport, ReadSize, Received, Pieces);
        }
        FUZZ_CHECK(R == TResult::WantRead || R == TResult::Failed);
        FUZZ_CHECK(Received == Stream.substr(0, CleanSize));
    } else {
        const bool Notify = (Mode & 2) != 0;
        ERR_clear_error();
        if (Notify)
            FUZZ_CHECK(SSL_shutdown(Peer) == 0);
        else
            BIO_shutdown_wr(ClientEnd);
        FUZZ_CHECK(Drain(Transport, ReadSize, Received, Pieces) == TResult::Closed);
        FUZZ_CHECK(Received == Stream.substr(0, CleanSize));
        const std::size_t Pending = BIO_ctrl_pending(ClientEnd);
        FUZZ_CHECK(Transport.Shutdown() == TResult::Closed);
        FUZZ_CHECK((BIO_ctrl_pending(ClientEnd) > Pending) == Notify);
        const std::size_t After = BIO_ctrl_pending(ClientEnd);
        FUZZ_CHECK(Transport.Shutdown() == TResult::Closed);
        FUZZ_CHECK(BIO_ctrl_pending(ClientEnd) == After);
    }
    FUZZ_CHECK(Frame(Pieces) == Frame({Received}));
    SSL_free(Peer);
    ERR_clear_error();
    return 0;
}
