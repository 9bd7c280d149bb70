/*
 * Moves a connection's bytes over a TCP socket and turns the outcomes of recv, send and shutdown
 * into TResult values. The constructor makes the socket non-blocking, and Read and Write rely on
 * that to report WantRead or WantWrite instead of waiting. Calls interrupted by a signal are
 * repeated in place, and the destructor closes the descriptor.
 */
#include "TTransport.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

TPlainTransport::TPlainTransport(int Descriptor) : FFd(Descriptor)
{
    // Output is gathered per pass; nothing is gained by waiting for more.
    const int One = 1;
    const int Flags = ::fcntl(FFd, F_GETFL);
    // A failed F_GETFL gives -1, tested first because or-ing O_NONBLOCK into it would leave every
    // flag set.
    FReady = Flags >= 0 && ::fcntl(FFd, F_SETFL, Flags | O_NONBLOCK) == 0 &&
             ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One) == 0;
}

TPlainTransport::~TPlainTransport()
{
    if (FFd >= 0)
        ::close(FFd);
}

TTransport::TResult TPlainTransport::Read(char* Buffer, std::size_t Size, std::size_t& Count)
{
    Count = 0;
    for (;;) {
        const ssize_t Got = ::recv(FFd, Buffer, Size, 0);
        if (Got > 0) {
            Count = static_cast<std::size_t>(Got);
            return TResult::Done;
        }
        if (Got == 0)
            return TResult::Closed;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? TResult::WantRead : TResult::Failed;
    }
}

TTransport::TResult TPlainTransport::Write(const char* Data, std::size_t Size, std::size_t& Count)
{
    Count = 0;
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE, reported below as Closed, instead of a
        // SIGPIPE.
        const ssize_t Put = ::send(FFd, Data, Size, MSG_NOSIGNAL);
        if (Put > 0) {
            Count = static_cast<std::size_t>(Put);
            return TResult::Done;
        }
        if (Put < 0 && errno == EINTR)
            continue;
        if (Put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return TResult::WantWrite;
        // A send that returns 0 ends here as Failed, so Done goes with a Count above 0.
        return Put < 0 && errno == EPIPE ? TResult::Closed : TResult::Failed;
    }
}

TTransport::TResult TPlainTransport::Shutdown()
{
    return ::shutdown(FFd, SHUT_WR) == 0 ? TResult::Done : TResult::Failed;
}
