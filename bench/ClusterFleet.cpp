/*
 * Drives many client connections from one thread: they are logged in a window at a time, sent text
 * and read through one epoll set. Each epoll entry carries the connection's index in Conns, which
 * Poll turns back into the connection, so a TConn given to Open must be an element of Conns.
 * Output a socket does not take stays in Out until the next Send or FlushAll, since epoll watches
 * for input alone. Small helpers build the message elements and timed subjects and take them apart
 * again.
 */
#include "ClusterFleet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

extern char** environ;

namespace voxlin_bench {
namespace {
constexpr std::size_t SayBytes = 120; // makes the element about 250 bytes as delivered
} // namespace

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The values go in without escaping, so the caller keeps markup out of them. An empty Thread still
// leaves an empty thread tag.
std::string MessageElement(std::string_view To, std::string_view Subject, std::string_view Thread)
{
    std::string E = "<j type='message'><to>";
    E += To;
    E += "</to><thread>";
    E += Thread;
    E += "</thread><subject>";
    E += Subject;
    E += "</subject><say>";
    E.append(SayBytes, 'm');
    E += "</say></j>";
    return E;
}

std::string LoadSubject(std::size_t Sender, std::uint64_t Seq, std::int64_t Ns)
{
    return "b:" + std::to_string(Sender) + ':' + std::to_string(Seq) + ':' + std::to_string(Ns);
}

// "b:3:17:5000" gives Sender 3, Seq 17 and Ns 5000. Text after the last number fails the parse, as
// the final pointer must reach End. A failure can leave some outputs written: "b:3:17" returns
// false with Sender and Seq already set.
bool ParseLoadSubject(std::string_view Subject, std::size_t& Sender, std::uint64_t& Seq, std::int64_t& Ns)
{
    if (!Subject.starts_with("b:"))
        return false;
    const char* P = Subject.data() + 2;
    const char* End = Subject.data() + Subject.size();
    auto R = std::from_chars(P, End, Sender);
    if (R.ec != std::errc() || R.ptr == End || *R.ptr != ':')
        return false;
    R = std::from_chars(R.ptr + 1, End, Seq);
    if (R.ec != std::errc() || R.ptr == End || *R.ptr != ':')
        return false;
    R = std::from_chars(R.ptr + 1, End, Ns);
    return R.ec == std::errc() && R.ptr == End;
}

namespace {
// The result is a view into Element and lives no longer than its text. A missing tag and an empty
// one both give an empty view, so callers cannot tell them apart.
std::string_view Child(std::string_view Element, std::string_view Open, std::string_view Close)
{
    const std::size_t At = Element.find(Open);
    if (At == std::string_view::npos)
        return {};
    const std::size_t End = Element.find(Close, At);
    return End == std::string_view::npos ? std::string_view()
                                         : Element.substr(At + Open.size(), End - At - Open.size());
}
} // namespace

std::string_view SubjectOf(std::string_view Element) { return Child(Element, "<subject>", "</subject>"); }
std::string_view ThreadOf(std::string_view Element) { return Child(Element, "<thread>", "</thread>"); }

int WaitFleet(int Epoll, std::uint64_t* Ready, int Max, int TimeoutMs)
{
    epoll_event Events[256];
    const int N = ::epoll_wait(Epoll, Events, std::min(Max, 256), TimeoutMs);
    for (int I = 0; I < N; ++I)
        Ready[I] = Events[I].data.u64;
    // epoll_wait returns -1 on failure, such as an interrupting signal; that counts as nothing
    // ready.
    return std::max(N, 0);
}

TFleet::TFleet(const std::vector<std::uint16_t>& Ports) : FPorts(Ports), FEpoll(::epoll_create1(EPOLL_CLOEXEC)) {}

TFleet::~TFleet()
{
    for (TConn& C : Conns)
        if (C.Fd >= 0)
            ::close(C.Fd);
    ::close(FEpoll);
}

// push_back may move the elements, so references to connections taken before an Add are no longer
// valid, while indexes are.
std::size_t TFleet::Add(std::string User, std::size_t Node)
{
    TConn C;
    C.User = std::move(User);
    C.Node = Node;
    Conns.push_back(std::move(C));
    return Conns.size() - 1;
}

bool TFleet::Open(TConn& C, std::size_t Node)
{
    if (C.Fd >= 0)
        Close(C);
    C.Node = Node;
    if (Node >= FPorts.size() || FPorts[Node] == 0)
        return false;
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A = {};
    A.sin_family = AF_INET;
    A.sin_port = htons(FPorts[Node]);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is still blocking here, so connect returns with the outcome known; O_NONBLOCK is
    // set only afterwards, for the reads and writes.
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        ::close(Fd);
        return false;
    }
    const int One = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    const linger Linger = {1, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Linger, sizeof Linger);
    ::fcntl(Fd, F_SETFL, O_NONBLOCK);
    epoll_event E = {};
    E.events = EPOLLIN;
    E.data.u64 = static_cast<std::uint64_t>(&C - Conns.data());
    ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, Fd, &E);
    C.Fd = Fd;
    C.State = TConn::TState::LoggingIn;
    C.In.clear();
    C.Out.clear();
    C.InFlight = 0;
    Send(C, "<j type='login'><user>" + C.User +
                "</user><pass>pw</pass><nick></nick></j><j type='roster'><get group='online'/></j>");
    return true;
}

bool TFleet::LogInAll(int TimeoutMs,
                      const std::function<void(TConn&, std::string_view, std::string_view)>& OnSubject)
{
    const std::int64_t Deadline = NowNs() + std::int64_t(TimeoutMs) * 1'000'000;
    std::size_t Next = 0;
    Lost.clear();
    for (;;) {
        std::size_t Waiting = 0, Ready = 0;
        for (const TConn& C : Conns) {
            Waiting += C.State == TConn::TState::LoggingIn;
            Ready += C.State == TConn::TState::Ready;
        }
        if (Ready == Conns.size())
            return true;
        // Next only moves forward, so one call opens a connection at most once. With 500
        // connections down, the first pass opens 200; when 30 of those are Ready, Waiting is 170
        // and the next pass opens 30 more.
        for (; Next < Conns.size() && Waiting < LoginWindow; ++Next)
            if (Conns[Next].State == TConn::TState::Down) {
                if (!Open(Conns[Next], Conns[Next].Node))
                    return false;
                ++Waiting;
            }
        if (!Lost.empty() || NowNs() > Deadline)
            return false;
        Poll(50, [&](TConn& C, std::string_view S, std::string_view E) {
            if (OnSubject)
                OnSubject(C, S, E);
        });
        FlushAll();
    }
}

// User, Partner, Turn and NextSeq are kept, so a reopened connection continues its numbering.
// Unlike Drop, this leaves Lost alone.
void TFleet::Close(TConn& C)
{
    if (C.Fd >= 0) {
        ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, C.Fd, nullptr);
        ::close(C.Fd);
    }
    C.Fd = -1;
    C.State = TConn::TState::Down;
    C.In.clear();
    C.Out.clear();
    C.InFlight = 0;
}

void TFleet::Drop(TConn& C)
{
    Close(C);
    Lost.push_back(static_cast<std::size_t>(&C - Conns.data()));
}

void TFleet::Send(TConn& C, std::string_view Text)
{
    if (C.Fd < 0)
        return;
    // Text goes behind whatever is still queued, so bytes leave in order even after a partial
    // send.
    C.Out += Text;
    const ssize_t N = ::send(C.Fd, C.Out.data(), C.Out.size(), MSG_NOSIGNAL);
    if (N > 0)
        C.Out.erase(0, static_cast<std::size_t>(N));
}

void TFleet::FlushAll()
{
    for (TConn& C : Conns)
        if (C.Fd >= 0 && !C.Out.empty()) {
            const ssize_t N = ::send(C.Fd, C.Out.data(), C.Out.size(), MSG_NOSIGNAL);
            if (N > 0)
                C.Out.erase(0, static_cast<std::size_t>(N));
        }
}

bool TFleet::Read(TConn& C)
{
    char Buffer[65536];
    for (;;) {
        const ssize_t Got = ::recv(C.Fd, Buffer, sizeof Buffer, 0);
        if (Got > 0) {
            C.In.append(Buffer, static_cast<std::size_t>(Got));
            // A short read means the socket was drained. A full buffer may have more behind it, so
            // the loop reads again, and EAGAIN ends it if there was nothing. Input arriving later
            // is reported by the next epoll_wait.
            if (static_cast<std::size_t>(Got) < sizeof Buffer)
                return true;
            continue;
        }
        if (Got < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        return false;
    }
}

} // namespace voxlin_bench
