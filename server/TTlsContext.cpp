/*
 * Builds the server's TLS context from a certificate file and a key file and makes each
 * connection's SSL object from it. Load reads both files into memory through ReadFile, parses them
 * as PEM through memory BIOs, checks that they belong together, and sets up a new SSL_CTX in a
 * local owner. FContext is replaced only after the last check, so a failed Load changes nothing
 * but the error text. Failures in Load go through Fail, which leaves OpenSSL's per-thread error
 * queue empty for whatever runs next.
 */
#include "TTlsContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One deleter for every OpenSSL type used here, chosen by overload, so each early return in Load
// releases whatever was made so far.
struct TFree {
    void operator()(BIO* B) const { BIO_free(B); }
    void operator()(X509* X) const { X509_free(X); }
    void operator()(EVP_PKEY* K) const { EVP_PKEY_free(K); }
    void operator()(SSL_CTX* C) const { SSL_CTX_free(C); }
    // Frees the certificates along with the stack, so whoever keeps them longer needs references
    // of its own.
    void operator()(STACK_OF(X509) * S) const { sk_X509_pop_free(S, X509_free); }
};
template <class T> using TOwned = std::unique_ptr<T, TFree>;

// The reason of OpenSSL's last error, without any data of the input.
std::string OpenSslReason()
{
    // The newest error is taken and the rest dropped. A code of 0, or one without a text, gives
    // the fallback.
    const unsigned long Code = ERR_peek_last_error();
    const char* Reason = Code != 0 ? ERR_reason_error_string(Code) : nullptr;
    ERR_clear_error();
    return Reason != nullptr ? Reason : "not valid PEM";
}

// Wipes the text of a key file as it goes.
struct TSecret {
    // ReadFile sizes this string once, from empty, so no earlier buffer holding key text is left
    // behind unwiped by a reallocation.
    std::string Text;
    ~TSecret() { OPENSSL_cleanse(Text.data(), Text.size()); }
};

// Exposed is kept apart from Failed so that Load can tell the operator which mode to set.
enum class TRead { Done, Failed, Exposed };

// Reads the file at Path into Text; on failure, the reason. With OwnerOnly,
// a file readable by group or others is refused (Exposed) before it is read.
TRead ReadFile(const std::string& Path, bool OwnerOnly, std::string& Text, std::string& Reason)
{
    const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (Fd < 0) {
        Reason = std::strerror(errno);
        return TRead::Failed;
    }
    // The checks use the open descriptor, not the path, so they hold for the very file that is
    // read even if the path is replaced meanwhile.
    struct stat Info = {};
    bool Ok = ::fstat(Fd, &Info) == 0;
    if (!Ok)
        Reason = std::strerror(errno);
    else if (!S_ISREG(Info.st_mode)) {
        Reason = "not a regular file";
        Ok = false;
    } else if (static_cast<std::size_t>(Info.st_size) > TTlsContext::MaxFileBytes) {
        Reason = "larger than 1 MiB";
        Ok = false;
    } else if (OwnerOnly && (Info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        ::close(Fd);
        return TRead::Exposed;
    }
    if (Ok) {
        // The size is fixed here: bytes appended later are not read, and a file that shrinks ends
        // the loop with a read of 0. An empty file gives Done with empty text, which then fails as
        // PEM.
        Text.resize(static_cast<std::size_t>(Info.st_size));
        std::size_t Done = 0;
        while (Done < Text.size()) {
            const ssize_t N = ::read(Fd, Text.data() + Done, Text.size() - Done);
            if (N < 0 && errno == EINTR)
                continue;
            if (N <= 0) {
                Reason = N < 0 ? std::strerror(errno) : "shorter than its size";
                Ok = false;
                break;
            }
            Done += static_cast<std::size_t>(N);
        }
    }
    ::close(Fd);
    return Ok ? TRead::Done : TRead::Failed;
}

// Refuses to ask for a passphrase: an encrypted key is an unreadable one.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The BIO reads Text in place without copying, so Text must outlive it unchanged. The cast to int
// fits because ReadFile stops at MaxFileBytes.
TOwned<BIO> Memory(const std::string& Text) { return TOwned<BIO>(BIO_new_mem_buf(Text.data(), static_cast<int>(Text.size()))); }

} // namespace

TTlsContext::~TTlsContext() { SSL_CTX_free(FContext); }

bool TTlsContext::Fail(std::string Reason)
{
    FError = std::move(Reason);
    ERR_clear_error();
    return false;
}

// Reload passes FCertPath and FKeyPath themselves as the arguments, so those members must not
// change before the paths have had their last use.
bool TTlsContext::Load(const std::string& CertPath, const std::string& KeyPath)
{
    ERR_clear_error();
    std::string Reason;
    TSecret Key;
    switch (ReadFile(KeyPath, true, Key.Text, Reason)) {
    case TRead::Done:
        break;
    case TRead::Exposed:
        return Fail("the key file " + KeyPath + " is readable by group or others (make it the owner's only: chmod 600 " +
                    KeyPath + ")");
    case TRead::Failed:
        return Fail("cannot read the key " + KeyPath + ": " + Reason);
    }
    std::string Cert;
    if (ReadFile(CertPath, false, Cert, Reason) != TRead::Done)
        return Fail("cannot read the certificate " + CertPath + ": " + Reason);

    TOwned<BIO> CertBio = Memory(Cert);
    TOwned<X509> Leaf(PEM_read_bio_X509(CertBio.get(), nullptr, nullptr, nullptr));
    if (!Leaf)
        return Fail("cannot read the certificate " + CertPath + ": " + OpenSslReason());
    // Certificates after the first go here in file order. With a server certificate and two
    // intermediates, the stack ends with two, and the third read in the loop returns null with the
    // "no start line" error that marks a normal end.
    TOwned<STACK_OF(X509)> Chain(sk_X509_new_null());
    while (X509* Next = PEM_read_bio_X509(CertBio.get(), nullptr, nullptr, nullptr))
        sk_X509_push(Chain.get(), Next);
    // The end of the file is reported as an error too; anything else in the
    // file is not a certificate.
    const unsigned long End = ERR_peek_last_error();
    if (End != 0 && ERR_GET_REASON(End) != PEM_R_NO_START_LINE)
        return Fail("cannot read the certificate " + CertPath + ": " + OpenSslReason());
    ERR_clear_error();

    TOwned<BIO> KeyBio = Memory(Key.Text);
    TOwned<EVP_PKEY> PrivateKey(PEM_read_bio_PrivateKey(KeyBio.get(), nullptr, NoPassphrase, nullptr));
    KeyBio.reset();
    if (!PrivateKey)
        return Fail("cannot read the key " + KeyPath + ": " + OpenSslReason());
    if (X509_check_private_key(Leaf.get(), PrivateKey.get()) != 1)
        return Fail("the key " + KeyPath + " does not match the certificate " + CertPath);

    TOwned<SSL_CTX> Context(SSL_CTX_new(TLS_server_method()));
    if (!Context)
        return Fail("cannot set up TLS: " + OpenSslReason());
    SSL_CTX_set_min_proto_version(Context.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(Context.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                           SSL_OP_NO_COMPRESSION | SSL_OP_CLEANSE_PLAINTEXT);
    // Setting options only adds to those a context starts with, so unwanted ones have to be
    // cleared explicitly.
    SSL_CTX_clear_options(Context.get(), SSL_OP_ALLOW_CLIENT_RENEGOTIATION | SSL_OP_LEGACY_SERVER_CONNECT);
    // Needed besides SSL_OP_NO_TICKET, which under TLS 1.3 only changes the kind of ticket sent.
    SSL_CTX_set_num_tickets(Context.get(), 0);
    SSL_CTX_set_session_cache_mode(Context.get(), SSL_SESS_CACHE_OFF);
    // Without the moving-buffer mode, OpenSSL rejects a retried write whose data is at another
    // address.
    SSL_CTX_set_mode(Context.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                        SSL_MODE_ENABLE_PARTIAL_WRITE);
    // Whole socket reads (many records in one), not a header and a body
    // each; the transport then knows when a read emptied the socket.
    SSL_CTX_set_read_ahead(Context.get(), 1);
    // The context takes its own references to the certificate, key and chain, so the local owners
    // may free theirs. The final 1 lets the call replace a pair already set.
    if (SSL_CTX_use_cert_and_key(Context.get(), Leaf.get(), PrivateKey.get(), Chain.get(), 1) != 1 ||
        SSL_CTX_check_private_key(Context.get()) != 1)
        return Fail("cannot use the certificate " + CertPath + " with the key " + KeyPath + ": " + OpenSslReason());

    // This drops only our reference: connections made from the old context keep it alive until
    // they are freed.
    SSL_CTX_free(FContext);
    FContext = Context.release();
    FCertPath = CertPath;
    FKeyPath = KeyPath;
    FError.clear();
    return true;
}

SSL* TTlsContext::NewConnection() const
{
    if (FContext == nullptr)
        return nullptr;
    ERR_clear_error();
    SSL* Ssl = SSL_new(FContext);
    if (Ssl != nullptr)
        SSL_set_accept_state(Ssl);
    ERR_clear_error();
    return Ssl;
}
