// The server's network-facing input: arbitrary bytes, cut into arbitrary
// pieces, read by one real session (framer and dispatch) of a real router,
// directory and store in memory, logged in or not.
//
// Input: the first byte's bit 0 logs the session in first (as a fresh
// account), its bits 1 to 3 say how many piece sizes follow (none: one piece
// of all); each size byte is a piece of 1 to 256 bytes, used in turn. The
// rest is the stream. The session's peer is the other end of a socket pair;
// the session reads it through a transport of this harness.
//
// Checked: every byte the server writes is a sequence of complete `j`
// elements, each read by the server's own framer; once the session has gone,
// the router's budget counts nothing (no byte of output or input is left
// accounted).
#include "Check.h"

#include "TDirectory.h"
#include "TElementFramer.h"
#include "TRouter.h"
#include "TSession.h"
#include "TSqliteBackend.h"
#include "TTransport.h"

#include <QCoreApplication>
#include <QPointer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// One end of a socket pair, non-blocking, as the session's transport.
class TPairTransport final : public TTransport {
public:
    explicit TPairTransport(int Fd) : FFd(Fd) { ::fcntl(FFd, F_SETFL, ::fcntl(FFd, F_GETFL) | O_NONBLOCK); }
    ~TPairTransport() override { ::close(FFd); }
    int Descriptor() const override { return FFd; }
    bool Ready() const override { return true; }
    TResult Read(char* Buffer, std::size_t Size, std::size_t& Count) override
    {
        Count = 0;
        const ssize_t N = ::recv(FFd, Buffer, Size, 0);
        if (N > 0)
            Count = static_cast<std::size_t>(N);
        return N > 0 ? TResult::Done : N == 0 ? TResult::Closed : errno == EAGAIN ? TResult::WantRead : TResult::Failed;
    }
    TResult Write(const char* Data, std::size_t Size, std::size_t& Count) override
    {
        Count = 0;
        const ssize_t N = ::send(FFd, Data, Size, MSG_NOSIGNAL);
        if (N > 0)
            Count = static_cast<std::size_t>(N);
        return N > 0 ? TResult::Done : errno == EAGAIN ? TResult::WantWrite : TResult::Failed;
    }
    TResult Shutdown() override { return ::shutdown(FFd, SHUT_WR) == 0 ? TResult::Done : TResult::Failed; }

private:
    int FFd;
};

struct TWorld {
    int Argc = 1;
    char Name[16] = "voxlin-fuzz";
    char* Argv[2] = {Name, nullptr};
    QCoreApplication App{Argc, Argv};
    TSqliteBackend Store;
    TDirectory Directory{Store};
    std::unique_ptr<TRouter> Router;
    QObject Parent;
    std::uint64_t Accounts = 0;

    TWorld()
    {
        FUZZ_CHECK(Store.Open(TStore::MemoryPath));
        FUZZ_CHECK(Directory.Load(TPasswords::TCost::TestsOnly));
        TRouter::TOptions Options;
        Options.MaxTotalBytes = 64 * 1024 * 1024;
        Router = std::make_unique<TRouter>(Directory, Store, "voxlin-server fuzz", Options);
    }
};

TWorld& World()
{
    static TWorld* W = new TWorld; // kept for the process: Qt objects end with it
    return *W;
}

// The peer's end: what the server wrote, and the writing of the stream.
struct TPeerEnd {
    int Fd;
    std::string Received;

    void Take()
    {
        char Buffer[65536];
        ssize_t N;
        while ((N = ::recv(Fd, Buffer, sizeof Buffer, MSG_DONTWAIT)) > 0)
            Received.append(Buffer, static_cast<std::size_t>(N));
    }
    // False when the session takes no more for a while (a login waiting for
    // the throttle reads nothing), or has gone.
    bool Put(std::string_view Piece)
    {
        for (int Idle = 0; !Piece.empty() && Idle < 200;) {
            const ssize_t N = ::send(Fd, Piece.data(), Piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (N > 0) {
                Piece.remove_prefix(static_cast<std::size_t>(N));
                Idle = 0;
                continue;
            }
            if (N < 0 && errno != EAGAIN)
                return false;
            ++Idle;
            Take();
            QCoreApplication::processEvents();
        }
        return Piece.empty();
    }
};

void Turn(TPeerEnd& Peer, int Times)
{
    for (int I = 0; I < Times; ++I) {
        QCoreApplication::processEvents();
        Peer.Take();
    }
}

// Every byte written is complete elements, as the server's framer reads them.
void CheckOutput(const std::string& Output)
{
    TElementFramer Framer;
    Framer.Append(Output);
    TVoxlin::tag Element;
    for (;;) {
        const TElementFramer::TResult R = Framer.Next(Element);
        if (R == TElementFramer::TResult::NeedMore)
            break;
        FUZZ_CHECK(R == TElementFramer::TResult::Element);
        Element = TVoxlin::tag();
    }
    FUZZ_CHECK(Framer.Pending() == 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    if (Size == 0)
        return 0;
    TWorld& W = World();
    const bool LogInFirst = Data[0] & 1;
    const std::size_t SizeCount = std::min<std::size_t>((Data[0] >> 1) & 7, Size - 1);
    const std::vector<std::uint8_t> Sizes(Data + 1, Data + 1 + SizeCount);
    const std::string_view Stream(reinterpret_cast<const char*>(Data) + 1 + SizeCount, Size - 1 - SizeCount);

    int Pair[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) == 0);
    TPeerEnd Peer{Pair[1], {}};
    ::fcntl(Peer.Fd, F_SETFL, ::fcntl(Peer.Fd, F_GETFL) | O_NONBLOCK);
    QPointer<TSession> Session = new TSession(*W.Router, std::make_unique<TPairTransport>(Pair[0]), &W.Parent);

    if (LogInFirst) {
        const std::string User = "fuzz" + std::to_string(++W.Accounts);
        Peer.Put("<j type='login'><user>" + User + "</user><pass>pw</pass><nick>f</nick></j>");
        for (int I = 0; I < 20000 && Session && Session->State != TSession::TState::LoggedIn; ++I)
            Turn(Peer, 1);
        FUZZ_CHECK(Session && Session->State == TSession::TState::LoggedIn);
    }
    std::size_t Next = 0;
    for (std::size_t At = 0; At < Stream.size() && Session;) {
        const std::size_t Piece = Sizes.empty() ? Stream.size() : std::size_t(Sizes[Next++ % Sizes.size()]) + 1;
        if (!Peer.Put(Stream.substr(At, Piece)))
            break;
        At += std::min(Piece, Stream.size() - At);
        Turn(Peer, 2);
    }
    Turn(Peer, 20);
    ::shutdown(Peer.Fd, SHUT_WR);
    for (int I = 0; I < 2000 && Session; ++I) {
        Turn(Peer, 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (Session && I == 100)
            Session->Close(false);
    }
    FUZZ_CHECK(!Session);
    Peer.Take();
    ::close(Peer.Fd);
    if (std::getenv("VOXLIN_FUZZ_SHOW"))
        std::fprintf(stderr, "%s\n", Peer.Received.c_str());
    CheckOutput(Peer.Received);
    FUZZ_CHECK(W.Router->Loop().Used(TPassLoop::TBudget::Output) == 0);
    FUZZ_CHECK(W.Router->Loop().Used(TPassLoop::TBudget::Input) == 0);
    return 0;
}
