// voxlin-bench-server: the server under load over loopback, against a
// minimal relay measured in the same run.
//
// Load generator: several threads, each driving its share of the
// connections with epoll. Connections come in pairs; each one sends message
// elements of about 250 bytes to its partner, whose subject carries the
// sending time, so the partner's receipt gives the latency.
//
// server: the real voxlin-server, started as a process, every connection
// logged in under its own account. Two references, each this program
// started again, pairing every connection with the next one accepted and
// forwarding every byte to it, nothing else:
// - relay (--relay): QTcpServer and QTcpSocket, the Qt path;
// - epoll (--epoll-relay): the physical limit of one thread, plain C++ on
//   one level-triggered epoll loop, TCP_NODELAY, each pass reading every
//   ready socket and then writing each partner's gathered bytes with one
//   send, as the server's own loop batches its writes.
//
// Workloads, for N = 10, 100 and 1,000 connections:
// - closed loop: each sender keeps 4 messages in flight (msgs/s received);
// - a fixed rate of 20,000 messages/s over all senders (p50, p99 latency).
// Then a fresh server under a roster attack (the longest of a prober's echo
// round trips), and a fresh server with 10,000 logged-in idle connections
// (memory per connection, a prober's echo p99) and 15,000 (the prober's p99
// again).
// With --glib the server phases at N = 1,000 also run with the GLib event
// dispatcher for comparison. Each load workload runs three times (or
// --repetitions=K), relay and server taking turns; the report gives medians.
#include "Child.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {
constexpr int Threads = 4;
constexpr int InFlight = 4;
constexpr double FixedRate = 20000;
constexpr double WarmSeconds = 0.5;
constexpr double MeasureSeconds = 2.0;
constexpr std::size_t SayBytes = 120; // makes the element about 250 bytes as delivered

// Targets.
constexpr double MinThroughputRatio = 1.0; // closed loop, N = 1,000, server / relay
constexpr double MinEpollRatio = 0.5;      // closed loop, N = 1,000, server / epoll relay
constexpr double MaxFixedP99Ms = 5.0;      // 20,000/s, N = 1,000
constexpr double MaxIdleBytes = 8 * 1024;  // per idle logged-in connection
constexpr double MaxProberP99Ms = 10.0;    // 10,000 and 15,000 connections
constexpr double MaxAttackProberMs = 100.0; // the prober's longest round trip under the roster attack

using TClock = std::chrono::steady_clock;

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch()).count();
}

void RaiseDescriptorLimit()
{
    rlimit Limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max) {
        Limit.rlim_cur = Limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &Limit);
    }
}

std::size_t DescriptorLimit()
{
    rlimit Limit = {};
    return ::getrlimit(RLIMIT_NOFILE, &Limit) == 0 ? static_cast<std::size_t>(Limit.rlim_cur) : 1024;
}

using voxlin_bench::TChild;

int Connect(quint16 Port)
{
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A = {};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        ::close(Fd);
        return -1;
    }
    const int One = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    // Closed with a reset: no port stays in TIME_WAIT between workloads.
    const linger Linger = {1, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Linger, sizeof Linger);
    return Fd;
}

struct TConn {
    int Fd = -1;
    int Partner = -1; // index in the same worker
    std::string User, PartnerUser;
    std::string In, Out;
    int InFlight = 0;
};

// The elements of Text that are complete; calls Visit(element) for each and
// erases them.
template <typename F> void TakeElements(std::string& Text, F&& Visit)
{
    std::size_t From = 0;
    for (;;) {
        const std::size_t End = Text.find("</j>", From);
        if (End == std::string::npos)
            break;
        Visit(std::string_view(Text).substr(From, End + 4 - From));
        From = End + 4;
    }
    Text.erase(0, From);
}

// One thread's share of the connections.
class TWorker {
public:
    std::vector<TConn> Conns;
    std::vector<double> Latencies; // ms
    std::uint64_t Received = 0;
    bool Failed = false;

    void Open(bool Server)
    {
        FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t I = 0; I < Conns.size(); ++I) {
            ::fcntl(Conns[I].Fd, F_SETFL, O_NONBLOCK);
            epoll_event E = {};
            E.events = EPOLLIN;
            E.data.u64 = I;
            ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, Conns[I].Fd, &E);
        }
        FServer = Server;
    }
    ~TWorker()
    {
        for (TConn& C : Conns)
            if (C.Fd >= 0)
                ::close(C.Fd);
        if (FEpoll >= 0)
            ::close(FEpoll);
    }

    // Closed loop (Rate 0) or Rate messages/s for this worker, for the warm-up
    // and then the measurement; keeps the latencies of the measurement.
    void Load(double Rate)
    {
        const std::int64_t Start = NowNs();
        const std::int64_t MeasureFrom = Start + static_cast<std::int64_t>(WarmSeconds * 1e9);
        const std::int64_t End = MeasureFrom + static_cast<std::int64_t>(MeasureSeconds * 1e9);
        std::uint64_t Sent = 0;
        std::size_t Turn = 0;
        if (Rate == 0)
            for (TConn& C : Conns)
                while (C.InFlight < InFlight)
                    SendMessage(C);
        for (;;) {
            const std::int64_t Now = NowNs();
            if (Now >= End)
                break;
            if (Rate > 0) {
                const auto Due = static_cast<std::uint64_t>(static_cast<double>(Now - Start) * 1e-9 * Rate);
                while (Sent < Due) {
                    SendMessage(Conns[Turn]);
                    Turn = (Turn + 1) % Conns.size();
                    ++Sent;
                }
            }
            Poll(Rate > 0 ? 0 : 1, [&](TConn& C) {
                TakeElements(C.In, [&](std::string_view E) {
                    const std::size_t At = E.find("<subject>");
                    if (At == std::string_view::npos)
                        return;
                    const std::int64_t Then = std::atoll(E.data() + At + 9);
                    const std::int64_t Got = NowNs();
                    if (Then >= MeasureFrom) {
                        ++Received;
                        Latencies.push_back(static_cast<double>(Got - Then) / 1e6);
                    }
                    TConn& Sender = Conns[static_cast<std::size_t>(C.Partner)];
                    --Sender.InFlight;
                    if (Rate == 0 && Got < End)
                        SendMessage(Sender);
                });
            });
            FlushAll();
        }
        // Let what is in flight arrive, so the next workload starts clean.
        const std::int64_t Quiet = NowNs() + 2'000'000'000;
        while (NowNs() < Quiet && std::any_of(Conns.begin(), Conns.end(), [](const TConn& C) { return C.InFlight > 0; }))
            Poll(5, [&](TConn& C) {
                TakeElements(C.In, [&](std::string_view) { --Conns[static_cast<std::size_t>(C.Partner)].InFlight; });
            });
        for (TConn& C : Conns)
            C.InFlight = 0;
    }

private:
    void SendMessage(TConn& C)
    {
        std::string E = FServer ? "<j type='message'><to>" + C.PartnerUser + "</to><subject>"
                                : std::string("<j type='message'><from name=''>x</from><subject>");
        E += std::to_string(NowNs());
        E += "</subject><say>";
        E.append(SayBytes, 'm');
        E += "</say></j>";
        ++C.InFlight;
        Send(C, E);
    }
    void Send(TConn& C, const std::string& Text)
    {
        C.Out += Text;
        Flush(C);
    }
    void Flush(TConn& C)
    {
        while (!C.Out.empty()) {
            const ssize_t N = ::send(C.Fd, C.Out.data(), C.Out.size(), MSG_NOSIGNAL);
            if (N <= 0) {
                if (N < 0 && errno != EAGAIN)
                    Failed = true;
                return;
            }
            C.Out.erase(0, static_cast<std::size_t>(N));
        }
    }
    void FlushAll()
    {
        for (TConn& C : Conns)
            if (!C.Out.empty())
                Flush(C);
    }
    template <typename F> void Poll(int TimeoutMs, F&& OnData)
    {
        epoll_event Events[256];
        const int N = ::epoll_wait(FEpoll, Events, 256, TimeoutMs);
        char Buffer[65536];
        for (int I = 0; I < N; ++I) {
            TConn& C = Conns[Events[I].data.u64];
            const ssize_t Got = ::recv(C.Fd, Buffer, sizeof Buffer, 0);
            if (Got <= 0) {
                if (Got == 0 || errno != EAGAIN)
                    Failed = true;
                continue;
            }
            C.In.append(Buffer, static_cast<std::size_t>(Got));
            OnData(C);
        }
    }

    int FEpoll = -1;
    bool FServer = true;
};

struct TFigures {
    double Rate = 0; // messages/s received
    double P50 = 0, P99 = 0;
    bool Failed = false;
};

double Percentile(std::vector<double> Values, double P)
{
    if (Values.empty())
        return 0;
    const std::size_t K = std::min(Values.size() - 1, static_cast<std::size_t>(P * static_cast<double>(Values.size())));
    std::nth_element(Values.begin(), Values.begin() + static_cast<std::ptrdiff_t>(K), Values.end());
    return Values[K];
}

// N connections in pairs, spread over the workers (a pair stays in one).
class TLoad {
public:
    TLoad(quint16 Port, int N, bool Server, const std::string& Stem) : FWorkers(Threads)
    {
        // Logins are made as the connections are opened, a window of them
        // at a time: the server closes connections beyond its cap on those
        // waiting for their login.
        std::vector<std::pair<int, std::string>> Waiting;
        auto Settle = [&](std::size_t Keep) {
            while (Waiting.size() > Keep && !FFailed) {
                std::vector<pollfd> P;
                for (const auto& W : Waiting)
                    P.push_back({W.first, POLLIN, 0});
                if (::poll(P.data(), P.size(), 20000) <= 0) {
                    FFailed = true;
                    return;
                }
                for (std::size_t I = P.size(); I-- > 0;) {
                    if (!(P[I].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    char Buffer[4096];
                    const ssize_t Got = ::recv(P[I].fd, Buffer, sizeof Buffer, 0);
                    if (Got <= 0) {
                        FFailed = true;
                        return;
                    }
                    Waiting[I].second.append(Buffer, static_cast<std::size_t>(Got));
                    if (Waiting[I].second.find("</group></j>") != std::string::npos)
                        Waiting.erase(Waiting.begin() + static_cast<std::ptrdiff_t>(I));
                }
            }
        };
        for (int I = 0; I < N && !FFailed; ++I) {
            const int Fd = Connect(Port);
            if (Fd < 0) {
                FFailed = true;
                return;
            }
            if (Server) {
                const std::string Login = "<j type='login'><user>" + Stem + std::to_string(I) +
                                          "</user><pass>pw</pass><nick></nick></j><j type='roster'><get "
                                          "group='online'/></j>";
                if (::send(Fd, Login.data(), Login.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Login.size()))
                    FFailed = true;
                Waiting.emplace_back(Fd, std::string());
                Settle(400);
            }
            TWorker& W = FWorkers[static_cast<std::size_t>((I / 2) % Threads)];
            TConn C;
            C.Fd = Fd;
            C.User = Stem + std::to_string(I);
            C.PartnerUser = Stem + std::to_string(I ^ 1);
            C.Partner = static_cast<int>(W.Conns.size()) + (I % 2 == 0 ? 1 : -1);
            W.Conns.push_back(std::move(C));
        }
        Settle(0);
        for (TWorker& W : FWorkers)
            W.Open(Server);
    }
    bool Failed() const
    {
        return FFailed || std::any_of(FWorkers.begin(), FWorkers.end(), [](const TWorker& W) { return W.Failed; });
    }
    TFigures Run(double Rate)
    {
        for (TWorker& W : FWorkers) {
            W.Latencies.clear();
            W.Received = 0;
        }
        Each([&](TWorker& W) {
            const double Share = static_cast<double>(W.Conns.size()) / static_cast<double>(Total());
            W.Load(Rate * Share);
        });
        TFigures F;
        std::vector<double> All;
        for (const TWorker& W : FWorkers) {
            F.Rate += static_cast<double>(W.Received) / MeasureSeconds;
            All.insert(All.end(), W.Latencies.begin(), W.Latencies.end());
        }
        F.P50 = Percentile(All, 0.50);
        F.P99 = Percentile(All, 0.99);
        F.Failed = Failed();
        return F;
    }

private:
    std::size_t Total() const
    {
        std::size_t T = 0;
        for (const TWorker& W : FWorkers)
            T += W.Conns.size();
        return T;
    }
    template <typename F> void Each(F&& Work)
    {
        std::vector<std::thread> Running;
        for (TWorker& W : FWorkers)
            if (!W.Conns.empty())
                Running.emplace_back([&Work, &W] { Work(W); });
        for (std::thread& T : Running)
            T.join();
    }

    std::vector<TWorker> FWorkers;
    bool FFailed = false;
};

// Round trips of one prober to echo; their p99 in ms (negative on failure).
double ProberP99(quint16 Port, int Count)
{
    const int Fd = Connect(Port);
    if (Fd < 0)
        return -1;
    std::string In;
    auto Until = [&](const std::string& Needle) {
        for (;;) {
            const std::size_t At = In.find(Needle);
            if (At != std::string::npos) {
                In.erase(0, At + Needle.size());
                return true;
            }
            pollfd P = {Fd, POLLIN, 0};
            if (::poll(&P, 1, 10000) <= 0)
                return false;
            char Buffer[4096];
            const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
            if (N <= 0)
                return false;
            In.append(Buffer, static_cast<std::size_t>(N));
        }
    };
    auto SendAll = [&](const std::string& T) {
        return ::send(Fd, T.data(), T.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(T.size());
    };
    std::vector<double> Times;
    bool Ok = SendAll("<j type='login'><user>prober</user><pass>pw</pass><nick></nick></j>"
                      "<j type='roster'><get group='online'/></j>") &&
              Until("</group></j>");
    for (int I = 0; Ok && I < Count; ++I) {
        const std::int64_t Start = NowNs();
        Ok = SendAll("<j type='message'><to>echo</to><subject>" + std::to_string(I) + "</subject><say>p</say></j>") &&
             Until("<subject>Re: " + std::to_string(I) + "</subject>");
        Times.push_back(static_cast<double>(NowNs() - Start) / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(Fd);
    return Ok ? Percentile(Times, 0.99) : -1;
}

// Every repetition's figures, by workload; the report takes medians.
std::map<std::string, std::vector<TFigures>> Runs;
std::map<std::string, std::string> Errors; // the first error of each workload

void Fail(benchmark::State& State, const std::string& Name, const char* Why)
{
    Errors.try_emplace(Name, Why);
    State.SkipWithError(Why);
}

double MedianOf(std::vector<double> V)
{
    if (V.empty())
        return 0;
    std::sort(V.begin(), V.end());
    return V.size() % 2 ? V[V.size() / 2] : (V[V.size() / 2 - 1] + V[V.size() / 2]) / 2;
}

// The median of each figure over the repetitions of Name.
TFigures Median(const std::string& Name)
{
    std::vector<double> Rate, P50, P99;
    for (const TFigures& F : Runs[Name]) {
        Rate.push_back(F.Rate);
        P50.push_back(F.P50);
        P99.push_back(F.P99);
    }
    return {MedianOf(Rate), MedianOf(P50), MedianOf(P99), false};
}
std::map<std::string, double> Values;
std::string ServerPath = VOXLIN_SERVER_PATH;
std::string SelfPath;

bool StartServer(TChild& Child, bool Glib)
{
    std::vector<std::string> Env;
    if (Glib)
        Env.push_back("QT_NO_GLIB=");
    return Child.Start({ServerPath, "--listen", "127.0.0.1", "--port", "0", "--memory", "--test-low-hash-cost"}, Env);
}

// Closed loop and fixed rate on the same N connections.
void RunPair(benchmark::State& State, const std::string& Kind, int N, bool Glib)
{
    const std::string Name = Kind + (Glib ? "-glib" : "") + "/" + std::to_string(N);
    for (auto _ : State) {
        TChild Child;
        const bool Server = Kind == "server";
        const bool Started = Server ? StartServer(Child, Glib)
                                    : Child.Start({SelfPath, Kind == "epoll" ? "--epoll-relay" : "--relay"});
        if (!Started) {
            Fail(State, Name, "cannot start the peer");
            return;
        }
        TLoad Load(Child.Port(), N, Server, "u");
        if (Load.Failed()) {
            Fail(State, Name, "cannot connect or log in");
            return;
        }
        const TFigures Closed = Load.Run(0);
        const TFigures Fixed = Load.Run(FixedRate);
        if (Closed.Failed || Fixed.Failed) {
            Fail(State, Name, "a connection failed");
            return;
        }
        Runs["closed/" + Name].push_back(Closed);
        Runs["fixed/" + Name].push_back(Fixed);
        State.SetIterationTime(2 * (WarmSeconds + MeasureSeconds));
        State.counters["closed_msgs_per_s"] = Closed.Rate;
        State.counters["closed_p99_ms"] = Closed.P99;
        State.counters["fixed_p50_ms"] = Fixed.P50;
        State.counters["fixed_p99_ms"] = Fixed.P99;
    }
}

// A fresh server with 10,000 idle logged-in connections, then 15,000.
void RunIdle(benchmark::State& State)
{
    for (auto _ : State) {
        TChild Child;
        if (!StartServer(Child, false)) {
            Fail(State, "server-idle/15000", "cannot start the server");
            return;
        }
        const double Before = Child.Resident();
        TLoad First(Child.Port(), 10000, true, "i");
        if (First.Failed()) {
            Fail(State, "server-idle/15000", "cannot log 10,000 in");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Values["idle-bytes/10000"] = (Child.Resident() - Before) / 10000;
        Values["prober-p99/10000"] = ProberP99(Child.Port(), 300);
        TLoad Second(Child.Port(), 5000, true, "k");
        if (Second.Failed()) {
            Fail(State, "server-idle/15000", "cannot log 15,000 in");
            return;
        }
        Values["prober-p99/15000"] = ProberP99(Child.Port(), 300);
        State.SetIterationTime(1);
        State.counters["bytes_per_idle_connection"] = Values["idle-bytes/10000"];
        State.counters["prober_p99_ms_10000"] = Values["prober-p99/10000"];
        State.counters["prober_p99_ms_15000"] = Values["prober-p99/15000"];
    }
}

// The roster attack: a group of 5,000 entries and one element asking for it a
// thousand times, the answers read as fast as they come; meanwhile a prober
// makes 40 echo round trips, once the attacker has read 4 MiB.
void RunAttack(benchmark::State& State)
{
    const std::string Name = "server-attack";
    for (auto _ : State) {
        TChild Child;
        if (!StartServer(Child, false)) {
            Fail(State, Name, "cannot start the server");
            return;
        }
        const int Fd = Connect(Child.Port());
        std::string Text = "<j type='login'><user>attacker</user><pass>pw</pass><nick></nick></j>";
        for (int Part = 0; Part < 10; ++Part) {
            Text += "<j type='roster'>";
            for (int I = 0; I < 500; ++I)
                Text += "<add group='g'>contact-" + std::to_string(Part * 500 + I) + "</add>";
            Text += "</j>";
        }
        Text += "<j type='roster'>";
        for (int I = 0; I < 1000; ++I)
            Text += "<get group='g'/>";
        Text += "</j>";
        std::atomic<std::size_t> Drained = 0;
        std::atomic<bool> Stop = false;
        std::thread Drain([&] {
            char Buffer[64 * 1024];
            while (!Stop) {
                pollfd P = {Fd, POLLIN, 0};
                if (::poll(&P, 1, 100) <= 0)
                    continue;
                const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
                if (N <= 0)
                    break;
                Drained += static_cast<std::size_t>(N);
            }
        });
        bool Ok = Fd >= 0 && ::send(Fd, Text.data(), Text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Text.size());
        const auto Deadline = TClock::now() + std::chrono::seconds(20);
        while (Ok && Drained < 4 * 1024 * 1024 && TClock::now() < Deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Ok = Ok && Drained >= 4 * 1024 * 1024;
        const double Longest = Ok ? ProberP99(Child.Port(), 40) : -1;
        Stop = true;
        Drain.join();
        if (Fd >= 0)
            ::close(Fd);
        if (!Ok || Longest < 0) {
            Fail(State, Name, Ok ? "the prober was not answered" : "the attack's answers did not come");
            return;
        }
        Values["attack-prober-longest"] = Longest;
        State.SetIterationTime(1);
        State.counters["prober_longest_ms"] = Longest;
    }
}

// The reference relay: every byte from a connection goes to its partner, the
// connection accepted next to it.
int Relay(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    QTcpServer Listener;
    Listener.setMaxPendingConnections(4096);
    if (!Listener.listen(QHostAddress::LocalHost, 0))
        return 1;
    QTcpSocket* Unpaired = nullptr;
    QObject::connect(&Listener, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* S = Listener.nextPendingConnection()) {
            S->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            if (!Unpaired) {
                Unpaired = S;
                continue;
            }
            QTcpSocket* A = Unpaired;
            QTcpSocket* B = S;
            Unpaired = nullptr;
            QObject::connect(A, &QTcpSocket::readyRead, B, [A, B] { B->write(A->readAll()); });
            QObject::connect(B, &QTcpSocket::readyRead, A, [A, B] { A->write(B->readAll()); });
        }
    });
    std::printf("relay: listening on 127.0.0.1:%u\n", Listener.serverPort());
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// The epoll relay: one thread, one level-triggered epoll set. A pass reads
// every readable socket dry into its partner's pending output, then sends
// each pending output once; what a full socket does not take waits for its
// EPOLLOUT.
int EpollRelay()
{
    const int Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int One = 1;
    ::setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    sockaddr_in A = {};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    if (::bind(Listener, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || ::listen(Listener, 4096) != 0 ||
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&A), &Len) != 0)
        return 1;
    const int Poll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event Ev = {};
    Ev.events = EPOLLIN;
    Ev.data.fd = Listener;
    ::epoll_ctl(Poll, EPOLL_CTL_ADD, Listener, &Ev);
    struct TSide {
        int Partner = -1;
        std::string Out;
        bool Pending = false; // listed in Dirty
        bool Waiting = false; // registered for EPOLLOUT
    };
    std::vector<TSide> Sides;
    std::vector<int> Dirty;
    int Unpaired = -1;
    auto Side = [&](int Fd) -> TSide& {
        if (static_cast<std::size_t>(Fd) >= Sides.size())
            Sides.resize(static_cast<std::size_t>(Fd) + 1);
        return Sides[static_cast<std::size_t>(Fd)];
    };
    auto Watch = [&](int Fd, bool Out) {
        epoll_event E = {};
        E.events = EPOLLIN | (Out ? EPOLLOUT : 0u);
        E.data.fd = Fd;
        ::epoll_ctl(Poll, EPOLL_CTL_MOD, Fd, &E);
        Side(Fd).Waiting = Out;
    };
    std::printf("relay: listening on 127.0.0.1:%u\n", ntohs(A.sin_port));
    std::fflush(stdout);
    std::vector<epoll_event> Events(1024);
    char Buffer[64 * 1024];
    for (;;) {
        const int Count = ::epoll_wait(Poll, Events.data(), static_cast<int>(Events.size()), -1);
        if (Count < 0 && errno != EINTR)
            return 1;
        for (int I = 0; I < Count; ++I) {
            const int Fd = Events[static_cast<std::size_t>(I)].data.fd;
            if (Fd == Listener) {
                for (int C; (C = ::accept4(Listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    ::setsockopt(C, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
                    Side(C) = {};
                    epoll_event E = {};
                    E.events = EPOLLIN;
                    E.data.fd = C;
                    ::epoll_ctl(Poll, EPOLL_CTL_ADD, C, &E);
                    if (Unpaired < 0) {
                        Unpaired = C;
                    } else {
                        Side(C).Partner = Unpaired;
                        Side(Unpaired).Partner = C;
                        Unpaired = -1;
                    }
                }
                continue;
            }
            const std::uint32_t What = Events[static_cast<std::size_t>(I)].events;
            TSide& Me = Side(Fd);
            if ((What & EPOLLOUT) && !Me.Pending) {
                Me.Pending = true;
                Dirty.push_back(Fd);
            }
            if (!(What & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                continue;
            for (;;) {
                const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
                if (N > 0) {
                    if (Me.Partner < 0)
                        continue; // not paired yet: nobody to take it
                    TSide& Other = Side(Me.Partner);
                    Other.Out.append(Buffer, static_cast<std::size_t>(N));
                    if (!Other.Pending) {
                        Other.Pending = true;
                        Dirty.push_back(Me.Partner);
                    }
                    continue;
                }
                if (N < 0 && (errno == EAGAIN || errno == EINTR))
                    break;
                // Closed or failed: so is its partner.
                for (const int Gone : {Fd, Me.Partner})
                    if (Gone >= 0) {
                        ::epoll_ctl(Poll, EPOLL_CTL_DEL, Gone, nullptr);
                        ::close(Gone);
                        Side(Gone) = {};
                    }
                if (Unpaired == Fd)
                    Unpaired = -1;
                break;
            }
        }
        for (const int Fd : Dirty) {
            TSide& To = Side(Fd);
            To.Pending = false;
            if (To.Out.empty()) {
                if (To.Waiting)
                    Watch(Fd, false);
                continue;
            }
            const ssize_t N = ::send(Fd, To.Out.data(), To.Out.size(), MSG_NOSIGNAL);
            if (N > 0)
                To.Out.erase(0, static_cast<std::size_t>(N));
            if (To.Out.empty() != !To.Waiting)
                Watch(Fd, !To.Out.empty());
        }
        Dirty.clear();
    }
}

bool Report(bool Idle)
{
    bool Met = true;
    std::printf("\n%-24s %14s %10s %12s %12s\n", "workload", "closed msg/s", "closed p99", "20k/s p50", "20k/s p99");
    for (const std::string Kind : {"epoll", "relay", "server", "server-glib"})
        for (int N : {10, 100, 1000}) {
            const std::string Name = Kind + "/" + std::to_string(N);
            if (!Runs.contains("closed/" + Name))
                continue;
            const TFigures C = Median("closed/" + Name);
            const TFigures F = Median("fixed/" + Name);
            std::printf("%-24s %14.0f %8.2f ms %9.2f ms %9.2f ms\n", Name.c_str(), C.Rate, C.P99, F.P50, F.P99);
        }
    auto Check = [&](const char* What, double Value, bool Ok, const char* Target) {
        std::printf("%-52s %10.2f  (target %s: %s)\n", What, Value, Target, Ok ? "met" : "MISSED");
        Met = Met && Ok;
    };
    std::printf("\n");
    for (const char* Kind : {"epoll", "relay", "server"})
        for (int N : {10, 100, 1000})
            if (const std::string Name = std::string(Kind) + "/" + std::to_string(N); !Runs.contains("closed/" + Name)) {
                std::printf("%-24s not measured (MISSED): %s\n", Name.c_str(),
                            Errors.contains(Name) ? Errors[Name].c_str() : "did not run");
                Met = false;
            }
    for (int N : {10, 100, 1000}) {
        const double E = Median("closed/epoll/" + std::to_string(N)).Rate;
        const double R = Median("closed/relay/" + std::to_string(N)).Rate;
        const double S = Median("closed/server/" + std::to_string(N)).Rate;
        std::printf("closed-loop throughput N=%-5d server/epoll relay %6.2fx  server/Qt relay %6.2fx\n", N,
                    E > 0 ? S / E : 0, R > 0 ? S / R : 0);
    }
    const double E = Median("closed/epoll/1000").Rate;
    const double R = Median("closed/relay/1000").Rate, S = Median("closed/server/1000").Rate;
    Check("closed-loop throughput N=1000, server/epoll relay", E > 0 ? S / E : 0, E > 0 && S / E >= MinEpollRatio,
          ">= 0.5x");
    Check("closed-loop throughput N=1000, server/Qt relay", R > 0 ? S / R : 0, R > 0 && S / R >= MinThroughputRatio,
          ">= 1.0x");
    const double P99 = Median("fixed/server/1000").P99;
    Check("p99 at 20,000/s N=1000, server (ms)", P99, P99 > 0 && P99 < MaxFixedP99Ms, "< 5 ms");
    if (const auto Found = Values.find("attack-prober-longest"); Found != Values.end()) {
        Check("prober's longest of 40 round trips under the roster attack (ms)", Found->second,
              Found->second < MaxAttackProberMs, "< 100 ms");
    } else {
        std::printf("%-52s not measured (MISSED): %s\n", "server-attack",
                    Errors.contains("server-attack") ? Errors["server-attack"].c_str() : "did not run");
        Met = false;
    }
    if (Idle && !Values.contains("prober-p99/15000")) {
        std::printf("%-52s not measured (MISSED): %s\n", "server-idle/15000",
                    Errors.contains("server-idle/15000") ? Errors["server-idle/15000"].c_str() : "did not run");
        Met = false;
    }
    if (Values.contains("prober-p99/15000")) {
        const double B = Values["idle-bytes/10000"];
        Check("memory per idle logged-in connection (bytes)", B, B <= MaxIdleBytes, "<= 8 KB");
        for (const char* K : {"prober-p99/10000", "prober-p99/15000"}) {
            const double V = Values[K];
            Check(K, V, V > 0 && V < MaxProberP99Ms, "< 10 ms");
        }
    }
    return Met;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--relay") == 0)
        return Relay(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--epoll-relay") == 0)
        return EpollRelay();
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    char Self[4096];
    const ssize_t Len = ::readlink("/proc/self/exe", Self, sizeof Self - 1);
    SelfPath = Len > 0 ? std::string(Self, static_cast<std::size_t>(Len)) : std::string(argv[0]);
    bool Glib = false, Idle = true;
    int Repetitions = 3;
    std::vector<char*> Rest;
    for (int I = 0; I < argc; ++I) {
        if (std::strcmp(argv[I], "--glib") == 0)
            Glib = true;
        else if (std::strcmp(argv[I], "--no-idle") == 0)
            Idle = false;
        else if (std::strncmp(argv[I], "--repetitions=", 14) == 0)
            Repetitions = std::max(1, std::atoi(argv[I] + 14));
        else
            Rest.push_back(argv[I]);
    }
    int RestCount = static_cast<int>(Rest.size());
    char** RestArgs = Rest.data();
    benchmark::Initialize(&RestCount, RestArgs);
    // The relay and the server take turns, each workload Repetitions times,
    // so that a burst of other work on the machine falls on both sides.
    for (int Round = 0; Round < Repetitions; ++Round)
        for (int N : {10, 100, 1000}) {
            for (const char* Kind : {"epoll", "relay", "server"})
                benchmark::RegisterBenchmark((std::string(Kind) + "/" + std::to_string(N)).c_str(),
                                             [Kind, N](benchmark::State& S) { RunPair(S, Kind, N, false); })
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kSecond);
            if (Glib && N == 1000)
                benchmark::RegisterBenchmark("server-glib/1000",
                                             [](benchmark::State& S) { RunPair(S, "server", 1000, true); })
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kSecond);
        }
    benchmark::RegisterBenchmark("server-attack", RunAttack)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    if (Idle) {
        if (DescriptorLimit() < 15100)
            std::fprintf(stderr, "voxlin-bench-server: the descriptor limit (%zu) is under 15,100; the idle "
                                 "workload will fail\n",
                         DescriptorLimit());
        benchmark::RegisterBenchmark("server-idle/15000", RunIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return Report(Idle) ? 0 : 2;
}
