// Load generation for voxlin-bench-cluster: server node processes, and a
// fleet of client connections spread over them, driven from one thread
// with epoll.
//
// Every message a fleet sends carries "b:SENDER:SEQ:NS" as its subject: the
// sending connection's index in its fleet, its sequence number (from 1, per
// connection) and the sending time on the steady clock in nanoseconds, so
// that the receiver can tell who sent it, spot a duplicate or a gap, and
// time it. A message to "echo" carrying "a:SEQ" is answered "Re: a:SEQ"
// once the server has kept everything the connection sent before it (the
// server holds a session's output until its changes are durable), which is
// how a sender learns that its messages up to SEQ are accepted.
#pragma once

#include "Child.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace voxlin_bench {

std::int64_t NowNs();

// One voxlin-server node: Start(Arguments, {}, LogPath), its standard error
// going to LogPath.
using TNode = TChild;

// Makes the text of a message element to To with Subject, Thread (a
// "Not delivered" notice names the thread of the message it refuses) and a
// text that brings it to about 250 bytes as delivered.
std::string MessageElement(std::string_view To, std::string_view Subject, std::string_view Thread = {});
// "b:SENDER:SEQ:NS".
std::string LoadSubject(std::size_t Sender, std::uint64_t Seq, std::int64_t Ns);
// Parses a subject made by LoadSubject; false for any other subject.
bool ParseLoadSubject(std::string_view Subject, std::size_t& Sender, std::uint64_t& Seq, std::int64_t& Ns);

struct TConn {
    enum class TState { Down, LoggingIn, Ready };
    std::string User;
    std::size_t Node = 0;    // the node it is (or was last) connected to
    std::size_t Partner = 0; // the connection it sends to, in the same fleet,
    std::vector<std::size_t> Partners; // or, when there are these, each in turn
    std::size_t Turn = 0;
    int Fd = -1;
    TState State = TState::Down;
    std::string In, Out;
    int InFlight = 0;
    std::uint64_t NextSeq = 1;
};

// Connections in one epoll set; not thread-safe, one fleet per thread.
class TFleet {
public:
    // Ports, by node, stay the caller's; a port of 0 is a node that is down.
    explicit TFleet(const std::vector<std::uint16_t>& Ports);
    TFleet(const TFleet&) = delete;
    TFleet& operator=(const TFleet&) = delete;
    ~TFleet();

    std::vector<TConn> Conns;

    // Adds a connection for User to Node (not opened yet); its index.
    std::size_t Add(std::string User, std::size_t Node);
    // Connects C to Node and sends its login (the account is made on first
    // use, password "pw") and a roster request; C is LoggingIn until the
    // roster answer comes, Ready after. False when the connection fails.
    bool Open(TConn& C, std::size_t Node);
    // Opens every connection that is Down to its Node, LoginWindow at a
    // time, and waits until all are Ready; false after TimeoutMs or when
    // one is refused. Subjects that come meanwhile go to OnSubject (as in
    // Poll).
    bool LogInAll(int TimeoutMs,
                  const std::function<void(TConn&, std::string_view, std::string_view)>& OnSubject = {});
    // Closes C (with a reset: no port stays in TIME_WAIT); Down.
    void Close(TConn& C);

    // Queues Text on C and sends what its socket takes.
    void Send(TConn& C, std::string_view Text);
    // A message from From to its partner, or to the next of its partners.
    void SendMessage(TConn& From, std::string_view Subject, std::string_view Thread = {})
    {
        const std::size_t To =
            From.Partners.empty() ? From.Partner : From.Partners[From.Turn++ % From.Partners.size()];
        Send(From, MessageElement(Conns[To].User, Subject, Thread));
    }
    void FlushAll();

    // Waits up to TimeoutMs for input, reads what came and calls
    // OnSubject(connection, subject, element) for every element with a subject, in
    // any state (stored mail may come before the roster answer). A
    // connection its node closed goes Down, and its index is added to Lost.
    template <typename F> void Poll(int TimeoutMs, F&& OnSubject);
    std::vector<std::size_t> Lost;

    // Logins waiting for their answer at once in LogInAll.
    static constexpr std::size_t LoginWindow = 200;

private:
    void Drop(TConn& C);
    // Reads what C's socket holds; false when its node closed it.
    bool Read(TConn& C);
    const std::vector<std::uint16_t>& FPorts;
    int FEpoll = -1;
};

std::string_view SubjectOf(std::string_view Element);
std::string_view ThreadOf(std::string_view Element);
// epoll_wait on Epoll; the data of each ready entry (a connection's index)
// in Ready; how many.
int WaitFleet(int Epoll, std::uint64_t* Ready, int Max, int TimeoutMs);

template <typename F> void TFleet::Poll(int TimeoutMs, F&& OnSubject)
{
    constexpr int MaxEvents = 256;
    std::uint64_t Ready[MaxEvents];
    const int N = WaitFleet(FEpoll, Ready, MaxEvents, TimeoutMs);
    for (int I = 0; I < N; ++I) {
        TConn& C = Conns[Ready[I]];
        if (C.Fd < 0)
            continue;
        const bool Open = Read(C);
        std::size_t From = 0;
        for (;;) {
            const std::size_t End = C.In.find("</j>", From);
            if (End == std::string::npos)
                break;
            const std::string_view E = std::string_view(C.In).substr(From, End + 4 - From);
            From = End + 4;
            if (C.State == TConn::TState::LoggingIn && E.find("</group>") != std::string_view::npos) {
                C.State = TConn::TState::Ready;
                continue;
            }
            if (const std::string_view S = SubjectOf(E); !S.empty())
                OnSubject(C, S, E);
        }
        C.In.erase(0, From);
        if (!Open)
            Drop(C);
    }
}

} // namespace voxlin_bench
