/*
 * Runs a server-side TLS connection without blocking, turning OpenSSL's return codes into results
 * the caller can wait on. Read goes through Start, which creates the SSL object when input first
 * appears; Write before that only reports that the peer must speak first. Error sorts out calls
 * that gave no data and sets FFatal when the connection cannot go on, after which Read and Write
 * fail and Shutdown sends nothing. On a socket, Observe records whether the last read was short,
 * which Drained relies on.
 */
#include "TTlsTransport.h"

#include "TTlsContext.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <sys/socket.h>

TTlsTransport::TTlsTransport(const TTlsContext& Context, int Descriptor) : FContext(Context), FFd(Descriptor) {}

TTlsTransport::TTlsTransport(const TTlsContext& Context, BIO* Bio) : FContext(Context), FBio(Bio) {}

TTlsTransport::~TTlsTransport()
{
    // Once Start has handed FBio over, SSL_free releases it too, so only one of the two branches
    // may run.
    if (FSsl != nullptr)
        SSL_free(FSsl);
    else if (FBio != nullptr)
        BIO_free(FBio);
}

// Makes the SSL object once the first byte is there; false, with Result, when
// it is not made (yet).
bool TTlsTransport::Start(TResult& Result)
{
    if (FSsl != nullptr)
        return true;
    if (FFatal) {
        Result = TResult::Failed;
        return false;
    }
    if (FBio == nullptr) {
        char Byte;
        ssize_t Got;
        // MSG_PEEK leaves the byte in the socket, because the handshake must still read it as the
        // start of the first record.
        do
            Got = ::recv(FFd, &Byte, 1, MSG_PEEK);
        while (Got < 0 && errno == EINTR);
        if (Got <= 0) {
            if (Got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                Result = TResult::WantRead;
                return false;
            }
            FFatal = true;
            Result = Got == 0 ? TResult::Closed : TResult::Failed;
            return false;
        }
    } else if (BIO_ctrl_pending(FBio) == 0) {
        // An empty BIO is not necessarily finished: only at end of file is it Closed for good,
        // otherwise more input may come.
        const bool Ended = BIO_eof(FBio) == 1;
        FFatal = Ended;
        Result = Ended ? TResult::Closed : TResult::WantRead;
        return false;
    }
    FSsl = FContext.NewConnection();
    if (FSsl == nullptr) {
        FFatal = true;
        Result = TResult::Failed;
        return false;
    }
    if (FBio != nullptr) {
        // One BIO serves both directions, and the SSL object takes over the single reference.
        SSL_set_bio(FSsl, FBio, FBio);
        FBio = nullptr;
    } else if (SSL_set_fd(FSsl, FFd) != 1) {
        ERR_clear_error();
        FFatal = true;
        Result = TResult::Failed;
        return false;
    } else {
        BIO* Socket = SSL_get_rbio(FSsl);
        // The BIO keeps this object's address for Observe, so the object must stay in place while
        // the SSL object lives.
        BIO_set_callback_arg(Socket, reinterpret_cast<char*>(this));
        BIO_set_callback_ex(Socket, Observe);
    }
    return true;
}

// Watches the socket BIO's reads: whether the last one was short.
long TTlsTransport::Observe(BIO* Bio, int Operation, const char*, std::size_t Size, int, long, int Return,
                            std::size_t* Processed)
{
    if (Operation == (BIO_CB_READ | BIO_CB_RETURN)) {
        auto* Self = reinterpret_cast<TTlsTransport*>(BIO_get_callback_arg(Bio));
        // If OpenSSL asks for 16384 bytes and gets 1200, the socket was emptied; if it gets all
        // 16384, more may be waiting.
        Self->FSocketEmptied = Return <= 0 || (Processed != nullptr && *Processed < Size);
    }
    // The callback's result replaces that of the read, so it is passed on unchanged.
    return Return;
}

TTlsTransport::TResult TTlsTransport::Error(int Return)
{
    // SSL_get_error looks at the error queue, so it has to run before the queue is cleared.
    const int Code = SSL_get_error(FSsl, Return);
    switch (Code) {
    case SSL_ERROR_WANT_READ:
        return TResult::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return TResult::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        // The peer's close_notify: ours may still be sent.
        ERR_clear_error();
        return TResult::Closed;
    default:
        break;
    }
    FFatal = true;
    const unsigned long Last = ERR_peek_last_error();
    ERR_clear_error();
    // The peer closed without close_notify: a normal close for this protocol,
    // whose elements carry their own ends.
    if ((Code == SSL_ERROR_SSL && ERR_GET_REASON(Last) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
        (Code == SSL_ERROR_SYSCALL && Last == 0 && errno == 0))
        return TResult::Closed;
    return TResult::Failed;
}

TTlsTransport::TResult TTlsTransport::Read(char* Buffer, std::size_t Size, std::size_t& Got)
{
    Got = 0;
    TResult Result;
    if (!Start(Result))
        return Result;
    // Start returns true whenever the SSL object exists, even after a fatal error, hence this
    // second check.
    if (FFatal)
        return TResult::Failed;
    ERR_clear_error();
    // Error takes an errno of 0 as a sign of a plain close, so a value left by an earlier call
    // must not remain.
    errno = 0;
    const int Return = SSL_read_ex(FSsl, Buffer, Size, &Got);
    if (Return == 1 && Got > 0)
        return TResult::Data;
    Got = 0;
    return Error(Return);
}

TTlsTransport::TResult TTlsTransport::Write(const char* Data, std::size_t Size, std::size_t& Written)
{
    Written = 0;
    if (FSsl == nullptr)
        return FFatal ? TResult::Failed : TResult::WantRead; // the peer speaks first
    if (FFatal)
        return TResult::Failed;
    if (Size == 0)
        return TResult::Data;
    ERR_clear_error();
    errno = 0;
    const int Return = SSL_write_ex(FSsl, Data, Size, &Written);
    if (Return == 1 && Written > 0)
        return TResult::Data;
    Written = 0;
    return Error(Return);
}

TTlsTransport::TResult TTlsTransport::Shutdown()
{
    if (FSsl == nullptr || FFatal || FShutDone || !SSL_is_init_finished(FSsl))
        return TResult::Closed;
    ERR_clear_error();
    errno = 0;
    const int Return = SSL_shutdown(FSsl);
    // 0 means our close_notify went out and the peer's has not come, 1 that both have; either is
    // enough here.
    if (Return >= 0) {
        FShutDone = true;
        return TResult::Closed;
    }
    if (SSL_get_error(FSsl, Return) == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return TResult::WantWrite;
    }
    ERR_clear_error();
    FFatal = true;
    return TResult::Closed;
}

bool TTlsTransport::HasPending() const { return FSsl != nullptr && SSL_has_pending(FSsl) == 1; }

bool TTlsTransport::Established() const { return FSsl != nullptr && SSL_is_init_finished(FSsl); }
