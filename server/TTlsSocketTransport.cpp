/*
 * Presents TLS over a connected TCP socket as a general transport. Data passes through FTls, whose
 * results Of translates, while FSocket holds the descriptor and ends the sending side once the TLS
 * shutdown no longer waits.
 */
#include "TTlsSocketTransport.h"

TTlsSocketTransport::TTlsSocketTransport(const TTlsContext& Context, int Descriptor)
    : FSocket(Descriptor), FTls(Context, Descriptor)
{
}

TTlsSocketTransport::~TTlsSocketTransport() = default;

TTransport::TResult TTlsSocketTransport::Of(TTlsTransport::TResult Result)
{
    switch (Result) {
    case TTlsTransport::TResult::Data:
        return TResult::Done;
    case TTlsTransport::TResult::WantRead:
        return TResult::WantRead;
    case TTlsTransport::TResult::WantWrite:
        return TResult::WantWrite;
    case TTlsTransport::TResult::Closed:
        return TResult::Closed;
    case TTlsTransport::TResult::Failed:
        break;
    }
    return TResult::Failed;
}

// The arguments are ignored because they count plaintext, which says nothing about whether the
// socket or OpenSSL still holds input.
bool TTlsSocketTransport::Emptied(std::size_t, std::size_t) const { return FTls.Drained(); }

TTransport::TResult TTlsSocketTransport::Read(char* Buffer, std::size_t Size, std::size_t& Count)
{
    return Of(FTls.Read(Buffer, Size, Count));
}

TTransport::TResult TTlsSocketTransport::Write(const char* Data, std::size_t Size, std::size_t& Count)
{
    return Of(FTls.Write(Data, Size, Count));
}

TTransport::TResult TTlsSocketTransport::Shutdown()
{
    // close_notify first, once the socket takes it; then the socket's side.
    if (FTls.Shutdown() == TTlsTransport::TResult::WantWrite)
        return TResult::WantWrite;
    // Also reached when there was no close_notify to send, since that too is answered with Closed.
    return FSocket.Shutdown();
}
