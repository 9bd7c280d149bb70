// voxlin-bench-tls: the server's TLS port against its plain port, the same
// server binary in the same run, over loopback.
//
// - closed loop, N = 1,000 connections in pairs, each sender keeping 4
//   messages of about 250 bytes in flight to its partner, for 2 s after a
//   0.5 s warm-up (messages/s received; p99 latency); plain and TLS take
//   turns, three times each (medians);
// - idle memory: a fresh server per kind, its resident memory before and
//   after 10,000 logged-in idle connections (--idle=K), per connection;
// - a TLS prober's echo round trips (p99) on a quiet server, during 1,000
//   full handshakes/s (--flood=R), and beside 990 stalled handshakes; and
//   20,000 messages/s over N = 1,000 (p99), plain and TLS;
// - connection setups per second: 4 threads, each connecting, asking for the
//   connection element, reading its answer and closing, for 2 s: plain, and
//   with a full TLS 1.3 handshake (ECDSA P-256, no resumption).
//
// The pair is made at start with the openssl command. Exit status 2 when a
// target is missed.
#include <openssl/err.h>
#include <openssl/ssl.h>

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
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// Handed to posix_spawn so that the server inherits this process's environment.
extern char** environ;

namespace {
// Client threads in each load phase. With 1,000 connections each thread of the closed loop drives
// 250 of them, that is 125 pairs.
constexpr int Threads = 4;
// Per connection, so 1,000 connections keep 4,000 messages under way.
constexpr int InFlight = 4;
constexpr double WarmSeconds = 0.5, MeasureSeconds = 2.0;

// Targets.
constexpr double MinThroughputRatio = 0.6;      // closed loop, N = 1,000, TLS / plain
constexpr double MaxIdleTlsBytes = 20 * 1024;   // per idle logged-in TLS connection
constexpr double MinHandshakesPerSecond = 2000; // full handshakes, server on one thread
constexpr double MaxFixedP99Ms = 5.0;           // TLS, 20,000 msg/s, N = 1,000
constexpr double MaxProberP99Ms = 10.0;         // during a handshake flood, beside stalled handshakes

// Send times travel inside messages as this number and are also turned back into steady_clock time
// points for sleep_until, so both uses depend on this being the same clock.
std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Set once in main before any thread or server starts, and only read after that.
SSL_CTX* Client = nullptr;
std::string Dir;

// The server, both ports on free ones.
class TServer {
public:
    // Starts the server on ports the kernel picks (port 0) and learns them from the first two
    // lines of its standard output. True only when both ports are known.
    bool Start()
    {
        int Pipe[2];
        if (::pipe(Pipe) != 0)
            return false;
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        // The child's standard output becomes the write end of the pipe, and the child drops the
        // read end, which belongs to this process.
        posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
        posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
        std::vector<std::string> Args{VOXLIN_SERVER_PATH, "--memory", "--test-low-hash-cost", "--port", "0",
                                      "--tls-port", "0", "--tls-cert", Dir + "/server.crt", "--tls-key",
                                      Dir + "/server.key"};
        std::vector<char*> Argv;
        for (std::string& A : Args)
            Argv.push_back(A.data());
        Argv.push_back(nullptr);
        const int Rc = posix_spawn(&FPid, Argv[0], &Actions, nullptr, Argv.data(), environ);
        // The parent then closes its own copy of the write end. If it stayed open, fgets would
        // never see the end of the pipe when the server exits without printing its lines, and
        // would wait forever.
        posix_spawn_file_actions_destroy(&Actions);
        ::close(Pipe[1]);
        if (Rc != 0)
            return false;
        FILE* Out = ::fdopen(Pipe[0], "r");
        char Line[256];
        // The number after the last colon is the port, and "(TLS)" in the line says which one it
        // is. A line ending in ":40123" gives 40123; a line without a colon gives 0, which makes
        // Start fail. The two lines may come in either order.
        for (int I = 0; I < 2 && std::fgets(Line, sizeof Line, Out); ++I) {
            const char* Colon = std::strrchr(Line, ':');
            (std::strstr(Line, "(TLS)") ? TlsPort : Port) = Colon ? static_cast<std::uint16_t>(std::atoi(Colon + 1)) : 0;
        }
        std::fclose(Out);
        return Port != 0 && TlsPort != 0;
    }
    ~TServer()
    {
        // The test matters because FPid starts at -1, and kill with -1 signals every process the
        // user may signal. Waiting for the exit leaves no zombie and no dying server beside the
        // next measurement.
        if (FPid > 0) {
            ::kill(FPid, SIGTERM);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    double Resident() const
    {
        const std::string Path = "/proc/" + std::to_string(FPid) + "/status";
        FILE* F = std::fopen(Path.c_str(), "r");
        char Line[256];
        double Kb = 0;
        while (F && std::fgets(Line, sizeof Line, F))
            if (std::strncmp(Line, "VmRSS:", 6) == 0)
                Kb = std::atof(Line + 6);
        if (F)
            std::fclose(F);
        // The kernel gives VmRSS in kB. An unreadable status file gives 0.
        return Kb * 1024;
    }
    // CPU time the server has used, in seconds (all its threads).
    double Cpu() const
    {
        const std::string Path = "/proc/" + std::to_string(FPid) + "/stat";
        FILE* F = std::fopen(Path.c_str(), "r");
        if (!F)
            return 0;
        char Line[1024];
        const bool Got = std::fgets(Line, sizeof Line, F) != nullptr;
        std::fclose(F);
        // The process name stands in parentheses and may itself hold spaces or parentheses, so
        // counting fields from the start of the line would go wrong. After the last ')', P + 2
        // skips it and the space and lands on the state letter.
        const char* P = Got ? std::strrchr(Line, ')') : nullptr;
        unsigned long long User = 0, System = 0;
        // After the name: state, then fields 4..13, then utime and stime.
        if (!P || std::sscanf(P + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &User, &System) != 2)
            return 0;
        // Clock ticks to seconds: 250 ticks at 100 per second are 2.5 s.
        return double(User + System) / double(::sysconf(_SC_CLK_TCK));
    }
    std::uint16_t Port = 0, TlsPort = 0;

private:
    pid_t FPid = -1;
};

// What a phase cost the server: its CPU time per unit of work, in µs.
struct TCost {
    // Declared before From, whose initializer reads the CPU time through it. Writing TCost{S} thus
    // takes the starting reading on the spot. From 1.0 s to 1.5 s over 10,000 units, Per gives 50
    // µs.
    const TServer& S;
    double From = S.Cpu();
    double Per(double Units) const { return Units > 0 ? (S.Cpu() - From) * 1e6 / Units : 0; }
};

// One client connection, plain or TLS; blocking until Ready, then not.
struct TLink {
    int Fd = -1;
    SSL* Ssl = nullptr;
    std::string In, Out;
    // Index of the other half of the pair in the same thread's list, not a number over all
    // connections.
    int Partner = -1;
    std::string PartnerUser;
    int Pending = 0;

    // Connects and, for TLS, completes the handshake before returning. On failure the descriptor
    // and SSL object stay in the link for the destructor to release.
    bool Open(std::uint16_t Port, bool Tls)
    {
        Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in A = {};
        A.sin_family = AF_INET;
        A.sin_port = htons(Port);
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
            return false;
        // Small messages must leave at once; otherwise the kernel could hold them back until
        // earlier data is acknowledged, and that delay would show up in the latencies.
        const int One = 1;
        ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
        const linger Linger = {1, 0}; // a reset: no TIME_WAIT between phases
        ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Linger, sizeof Linger);
        if (!Tls)
            return true;
        Ssl = SSL_new(Client);
        SSL_set_fd(Ssl, Fd);
        ERR_clear_error();
        return SSL_connect(Ssl) == 1;
    }
    ~TLink()
    {
        // SSL_set_fd does not give the descriptor to the SSL object, so SSL_free leaves it open
        // and it is closed separately.
        if (Ssl)
            SSL_free(Ssl);
        if (Fd >= 0)
            ::close(Fd);
    }
    // >0 bytes, 0 would block, -1 ended.
    long Read(char* Buffer, std::size_t Size)
    {
        if (!Ssl) {
            const ssize_t N = ::recv(Fd, Buffer, Size, 0);
            // A recv of 0 means the peer has closed and becomes -1, so a 0 from Read always means
            // "nothing yet".
            return N > 0 ? N : (N < 0 && errno == EAGAIN ? 0 : -1);
        }
        std::size_t Got = 0;
        // OpenSSL's error queue belongs to the thread, not to the connection. SSL_get_error looks
        // at it, so an entry left by another link would make a mere wait look like a failure.
        ERR_clear_error();
        if (SSL_read_ex(Ssl, Buffer, Size, &Got) == 1)
            return static_cast<long>(Got);
        const int E = SSL_get_error(Ssl, 0);
        return E == SSL_ERROR_WANT_READ || E == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    long Write(const char* Data, std::size_t Size)
    {
        if (!Ssl) {
            const ssize_t N = ::send(Fd, Data, Size, MSG_NOSIGNAL);
            return N >= 0 ? N : (errno == EAGAIN ? 0 : -1);
        }
        std::size_t Done = 0;
        ERR_clear_error();
        // With partial writes enabled Done may be less than Size. The caller keeps the rest and
        // offers it again.
        if (SSL_write_ex(Ssl, Data, Size, &Done) == 1)
            return static_cast<long>(Done);
        const int E = SSL_get_error(Ssl, 0);
        return E == SSL_ERROR_WANT_READ || E == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    // Sends Text and reads until Until has come (blocking).
    bool Ask(const std::string& Text, const char* Until)
    {
        // The text must go out in a single call, which suits the short requests used here on a
        // blocking socket. A short write counts as failure.
        if (Write(Text.data(), Text.size()) != static_cast<long>(Text.size()))
            return false;
        char Buffer[4096];
        // The whole of In is searched each time, because the marker may be split over two reads.
        while (In.find(Until) == std::string::npos) {
            const long N = Read(Buffer, sizeof Buffer);
            if (N <= 0)
                return false;
            In.append(Buffer, static_cast<std::size_t>(N));
        }
        // Bytes after the marker are dropped too, so Ask fits one question at a time and not a
        // stream of messages.
        In.clear();
        return true;
    }
    bool LogIn(const std::string& User)
    {
        // Both requests go out together, and the wait is for the closing tags of the second one's
        // answer, so the link returns with nothing of the login left to do.
        return Ask("<j type='login'><user>" + User + "</user><pass>pw</pass><nick></nick></j>"
                   "<j type='roster'><get group='online'/></j>",
                   "</group></j>");
    }
};

double Median(std::vector<double> V)
{
    std::sort(V.begin(), V.end());
    // The upper middle for an even count. With the three rounds run by main it is the middle one:
    // {3, 1, 2} gives 2.
    return V.empty() ? 0 : V[V.size() / 2];
}

// Closed loop (Rate 0) or Rate messages/s in all over N logged-in
// connections: messages/s received, p99 ms, and the server's CPU µs per
// message received in the measured time.
struct TLoop {
    double Rate = 0, P99 = 0, CpuUs = 0;
};
TLoop Load(const TServer& S, bool Tls, int N, const std::string& Stem, double Rate = 0)
{
    // Connections are set up one after the other here, then handed to the worker threads, one list
    // each. No lock is needed, as a thread touches only its own list.
    std::vector<std::vector<std::unique_ptr<TLink>>> Shares(Threads);
    for (int I = 0; I < N; ++I) {
        auto L = std::make_unique<TLink>();
        // Logging in needs a blocking socket, so the switch to non-blocking comes only after it.
        // One connection that fails gives up the whole phase with zero figures.
        if (!L->Open(Tls ? S.TlsPort : S.Port, Tls) || !L->LogIn(Stem + std::to_string(I)))
            return {};
        // I / 2 keeps both halves of a pair in one thread, so a worker can make the partner send
        // without locking. Connections 10 and 11 are pair 5 and go to list 1. That list already
        // holds 2 and 3, so they get indexes 2 and 3 and Partner 3 and 2. This relies on N being
        // even and on the connections being added in order.
        auto& Share = Shares[static_cast<std::size_t>((I / 2) % Threads)];
        // Flipping the lowest bit swaps the two names of a pair: 10 gives 11 and 11 gives 10.
        L->PartnerUser = Stem + std::to_string(I ^ 1);
        L->Partner = static_cast<int>(Share.size()) + (I % 2 == 0 ? 1 : -1);
        ::fcntl(L->Fd, F_SETFL, O_NONBLOCK);
        Share.push_back(std::move(L));
    }
    std::atomic<std::uint64_t> Received{0};
    // One vector per thread, so samples are stored without a lock; only Received is shared, and it
    // is atomic.
    std::vector<std::vector<double>> Latencies(Threads);
    std::vector<std::thread> Workers;
    // All threads share these three times, so warm-up and measurement begin and end together
    // whenever a thread gets going.
    const std::int64_t Start = NowNs(), From = Start + std::int64_t(WarmSeconds * 1e9),
                       End = From + std::int64_t(MeasureSeconds * 1e9);
    for (int T = 0; T < Threads; ++T)
        Workers.emplace_back([&, T] {
            auto& Links = Shares[static_cast<std::size_t>(T)];
            const int Epoll = ::epoll_create1(EPOLL_CLOEXEC);
            for (std::size_t I = 0; I < Links.size(); ++I) {
                epoll_event E = {};
                E.events = EPOLLIN;
                // The index into Links comes back with the event, which spares a lookup by
                // descriptor.
                E.data.u64 = I;
                ::epoll_ctl(Epoll, EPOLL_CTL_ADD, Links[I]->Fd, &E);
            }
            const auto Send = [&](TLink& L) {
                // Only queues the message; Flush sends it. The subject carries the send time, so
                // time spent waiting in Out counts as latency too.
                L.Out += "<j type='message'><to>" + L.PartnerUser + "</to><subject>" + std::to_string(NowNs()) +
                         "</subject><say>" + std::string(120, 'm') + "</say></j>";
                ++L.Pending;
            };
            const auto Flush = [&](TLink& L) {
                while (!L.Out.empty()) {
                    const long W = L.Write(L.Out.data(), L.Out.size());
                    // Whatever could not be written stays in Out. The loop flushes every link on
                    // every pass, so there is no need to wait for writability through epoll.
                    if (W <= 0)
                        return;
                    L.Out.erase(0, static_cast<std::size_t>(W));
                }
            };
            // Starts the closed loop. From here on a new message is sent only when an earlier one
            // arrives, which keeps the number in flight constant.
            if (Rate == 0)
                for (auto& L : Links)
                    for (int K = 0; K < InFlight; ++K)
                        Send(*L);
            const double Share = Rate / Threads;
            std::uint64_t Sent = 0;
            std::size_t Turn = 0;
            char Buffer[65536];
            while (NowNs() < End) {
                if (Rate > 0) {
                    // The number due since Start, not since the last pass, so a late pass catches
                    // up. At 20,000 messages/s a thread's share is 5,000, so 50 are due after 10
                    // ms; if 30 have gone, 20 are sent now, to the links in turn.
                    const auto Due = static_cast<std::uint64_t>(double(NowNs() - Start) * 1e-9 * Share);
                    for (; Sent < Due; ++Sent, Turn = (Turn + 1) % Links.size())
                        Send(*Links[Turn]);
                }
                for (auto& L : Links)
                    Flush(*L);
                epoll_event Events[256];
                // At a fixed rate the loop must not sleep, or messages would fall due unnoticed.
                // The closed loop may wait, but only 1 ms, so that End is noticed and blocked
                // writes are tried again.
                const int Count = ::epoll_wait(Epoll, Events, 256, Rate > 0 ? 0 : 1);
                for (int I = 0; I < Count; ++I) {
                    TLink& L = *Links[Events[I].data.u64];
                    long Got;
                    // Reading goes on until nothing is left. OpenSSL may hold decrypted bytes that
                    // the socket no longer shows, and epoll would not report those.
                    while ((Got = L.Read(Buffer, sizeof Buffer)) > 0)
                        L.In.append(Buffer, static_cast<std::size_t>(Got));
                    std::size_t Pos = 0, At;
                    // Only complete elements are handled. One cut off by the end of a read stays
                    // in In until the rest arrives.
                    while ((At = L.In.find("</j>", Pos)) != std::string::npos) {
                        const std::size_t Subject = L.In.find("<subject>", Pos);
                        // The subject must lie before this closing tag, otherwise it belongs to a
                        // later element. Elements without one are skipped and not counted.
                        if (Subject != std::string::npos && Subject < At) {
                            // The 9 is the length of "<subject>"; atoll stops at the '<' that
                            // follows the digits.
                            const std::int64_t Then = std::atoll(L.In.c_str() + Subject + 9), Now = NowNs();
                            // The time of sending decides, so a message sent in the warm-up is
                            // left out even when it arrives after it.
                            if (Then >= From) {
                                ++Received;
                                Latencies[static_cast<std::size_t>(T)].push_back(double(Now - Then) / 1e6);
                            }
                            // What reaches L was sent by its partner, so it is the partner that
                            // may send the next one.
                            TLink& Sender = *Links[static_cast<std::size_t>(L.Partner)];
                            --Sender.Pending;
                            if (Rate == 0)
                                Send(Sender);
                        }
                        Pos = At + 4;
                    }
                    L.In.erase(0, Pos);
                }
            }
            ::close(Epoll);
        });
    // This thread sleeps through the warm-up so that the server's CPU time is first read when the
    // measured time begins.
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(From)));
    const TCost Cost{S};
    for (std::thread& W : Workers)
        W.join();
    const double CpuUs = Cost.Per(double(Received));
    std::vector<double> All;
    for (auto& L : Latencies)
        All.insert(All.end(), L.begin(), L.end());
    std::sort(All.begin(), All.end());
    // The cast-off share is the top hundredth: with 1,000 sorted samples the index is 990, the
    // tenth largest value.
    const double P99 = All.empty() ? 0 : All[std::min(All.size() - 1, All.size() * 99 / 100)];
    return {double(Received) / MeasureSeconds, P99, CpuUs};
}

// Resident bytes per idle logged-in connection, on a fresh server whose
// heap a first batch of connections has warmed up.
double IdleBytes(bool Tls, int K)
{
    // Declared before Links, so on return the connections close before the server is stopped.
    TServer S;
    if (!S.Start())
        return 0;
    const auto Open = [&](int Count, const std::string& Stem, std::vector<std::unique_ptr<TLink>>& Links) {
        for (int I = 0; I < Count; ++I) {
            auto L = std::make_unique<TLink>();
            if (!L->Open(Tls ? S.TlsPort : S.Port, Tls) || !L->LogIn(Stem + std::to_string(I)))
                return false;
            Links.push_back(std::move(L));
        }
        return true;
    };
    std::vector<std::unique_ptr<TLink>> Links;
    // Memory the server keeps after its first connections is thereby already in Before and is not
    // charged to the idle ones.
    if (!Open(200, "w", Links))
        return 0;
    Links.clear();
    // Leaves the server time to notice that the first batch is gone before its memory is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double Before = S.Resident();
    if (!Open(K, "i", Links))
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // K must be positive. A growth of 204,800,000 bytes over 10,000 connections is 20,480 each.
    return (S.Resident() - Before) / K;
}

// Connection setups per second (connect, the connection element's answer,
// close), and the server's CPU µs for each.
std::pair<double, double> Setups(const TServer& S, bool Tls)
{
    const TCost Cost{S};
    std::atomic<std::uint64_t> Done{0};
    // One failed setup in any thread ends the phase for all, and the result is zero rather than a
    // rate from part of the work.
    std::atomic<bool> Failed{false};
    const std::int64_t End = NowNs() + std::int64_t(MeasureSeconds * 1e9);
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T)
        Workers.emplace_back([&] {
            while (NowNs() < End && !Failed) {
                TLink L;
                // Waiting for the answer matters with TLS 1.3: the client's side of the handshake
                // is done before the server has processed the client's last message. An answer
                // shows that the server finished its part.
                if (!L.Open(Tls ? S.TlsPort : S.Port, Tls) || !L.Ask("<j type='connection'></j>", "</j>"))
                    Failed = true;
                else
                    ++Done;
            }
        });
    for (std::thread& W : Workers)
        W.join();
    if (Failed)
        return {0, 0};
    return {double(Done) / MeasureSeconds, Cost.Per(double(Done))};
}

// A logged-in TLS prober's round trips to echo, one every 5 ms for 2 s,
// while Background runs: the p99 in ms.
template <typename F> double Probe(const TServer& S, const std::string& User, F&& Background)
{
    // Connected and logged in before the background starts, so the load affects only the round
    // trips. A result of -1 means that nothing was measured.
    TLink Prober;
    if (!Prober.Open(S.TlsPort, true) || !Prober.LogIn(User))
        return -1;
    std::atomic<bool> Stop{false};
    // Background must return soon after Stop turns true, or the join below would hang.
    std::thread Load([&] { Background(Stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> Trips;
    const std::int64_t End = NowNs() + std::int64_t(MeasureSeconds * 1e9);
    while (NowNs() < End) {
        const std::int64_t Then = NowNs();
        if (!Prober.Ask("<j type='message'><to>echo</to><subject>p</subject><say>x</say></j>", "</j>"))
            break;
        Trips.push_back(double(NowNs() - Then) / 1e6);
        // Counted from the start of the trip, so one that took 8 ms is followed by the next at
        // once. In 2 s there are at most about 400 trips.
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(Then + 5'000'000)));
    }
    Stop = true;
    Load.join();
    std::sort(Trips.begin(), Trips.end());
    return Trips.empty() ? -1 : Trips[std::min(Trips.size() - 1, Trips.size() * 99 / 100)];
}

// Full handshakes at Rate per second in all, from 4 threads, in bursts:
// every 10 ms each thread starts its share at once and drives them all to
// their end, so many handshakes wait on the server together.
void Handshakes(const TServer& S, double Rate, std::atomic<bool>& Stop)
{
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T)
        Workers.emplace_back([&] {
            const int Burst = std::max(1, int(Rate / 100 / Threads));
            for (std::int64_t Next = NowNs(); !Stop; Next += 10'000'000) {
                std::vector<std::unique_ptr<TLink>> Links;
                std::vector<pollfd> Waits;
                for (int I = 0; I < Burst; ++I) {
                    auto L = std::make_unique<TLink>();
                    // Only the TCP connection is made here. The handshake is driven by hand on a
                    // non-blocking socket, so that one thread can have several open at the same
                    // time.
                    if (!L->Open(S.TlsPort, false))
                        continue;
                    ::fcntl(L->Fd, F_SETFL, O_NONBLOCK);
                    L->Ssl = SSL_new(Client);
                    SSL_set_fd(L->Ssl, L->Fd);
                    SSL_set_connect_state(L->Ssl);
                    Links.push_back(std::move(L));
                }
                std::size_t Left = Links.size();
                std::vector<bool> Done(Links.size(), false);
                // Keeps a server that never answers from holding this thread, and with it the join
                // in Probe, forever.
                const std::int64_t GiveUp = NowNs() + 5'000'000'000;
                while (Left > 0 && NowNs() < GiveUp) {
                    Waits.clear();
                    for (std::size_t I = 0; I < Links.size(); ++I) {
                        if (Done[I])
                            continue;
                        ERR_clear_error();
                        const int R = SSL_do_handshake(Links[I]->Ssl);
                        // A handshake leaves the set when it is complete or has failed. Only those
                        // waiting for bytes from the server are polled and tried again.
                        if (R == 1 || SSL_get_error(Links[I]->Ssl, R) != SSL_ERROR_WANT_READ) {
                            Done[I] = true;
                            --Left;
                        } else
                            Waits.push_back({Links[I]->Fd, POLLIN, 0});
                    }
                    // The 100 ms bound makes the loop come back to check GiveUp even when no
                    // socket becomes readable.
                    if (!Waits.empty())
                        ::poll(Waits.data(), Waits.size(), 100);
                }
                Links.clear();
                // Next advances in fixed steps of 10 ms, so a burst that ran over is followed by
                // another without a pause.
                std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(Next)));
            }
        });
    for (std::thread& W : Workers)
        W.join();
}

// Count connections that send the first half of a ClientHello and stall.
void Stalls(const TServer& S, int Count, std::atomic<bool>& Stop)
{
    // Builds one ClientHello without a network: the handshake writes into a memory buffer, then
    // stops for lack of an answer. Its bytes serve all the connections.
    SSL* Ssl = SSL_new(Client);
    BIO* Out = BIO_new(BIO_s_mem());
    // The SSL object takes over both buffers. Hello points into Out, so SSL_free may come only
    // after the last write.
    SSL_set_bio(Ssl, BIO_new(BIO_s_mem()), Out);
    SSL_set_connect_state(Ssl);
    SSL_do_handshake(Ssl);
    ERR_clear_error();
    char* Hello = nullptr;
    const long Size = BIO_get_mem_data(Out, &Hello);
    std::vector<std::unique_ptr<TLink>> Links;
    for (int I = 0; I < Count; ++I) {
        auto L = std::make_unique<TLink>();
        // Half a message leaves the server waiting for the rest, and the links stay open until
        // Stop is set.
        if (L->Open(S.TlsPort, false))
            L->Write(Hello, static_cast<std::size_t>(Size / 2));
        Links.push_back(std::move(L));
    }
    SSL_free(Ssl);
    while (!Stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

// Runs every phase first and prints afterwards. All load phases share one server; only the idle
// memory phases start their own. Status 1 means that the setup failed, 2 that a target was missed.
int main(int argc, char** argv)
{
    int Idle = 10000;
    double Flood = 1000;
    for (int I = 1; I < argc; ++I)
        if (std::strncmp(argv[I], "--idle=", 7) == 0)
            Idle = std::atoi(argv[I] + 7);
        else if (std::strncmp(argv[I], "--flood=", 8) == 0)
            Flood = std::atof(argv[I] + 8);
    // OpenSSL writes to the socket without MSG_NOSIGNAL, so a connection closed by the server
    // would otherwise end this process.
    std::signal(SIGPIPE, SIG_IGN);
    rlimit Limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &Limit) == 0) {
        // Raises the soft limit to the hard one, since each idle connection takes a descriptor
        // here and another in the server. The server inherits the limit, so this must come before
        // Start.
        Limit.rlim_cur = Limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &Limit);
    }
    char Template[] = "/tmp/voxlin-bench-tls-XXXXXX";
    if (!::mkdtemp(Template))
        return 1;
    Dir = Template;
    // The key is left without a passphrase (-nodes), so the server can read it without asking.
    const std::string Make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                             "-subj /CN=localhost -keyout " + Dir + "/server.key -out " + Dir + "/server.crt 2>/dev/null";
    if (std::system(Make.c_str()) != 0) {
        std::fprintf(stderr, "voxlin-bench-tls: the openssl command is needed\n");
        return 1;
    }
    Client = SSL_CTX_new(TLS_client_method());
    // The last two modes belong to how Out is used: a write may take only part of it, and the
    // string may have moved in memory before the retry, which OpenSSL would otherwise refuse.
    SSL_CTX_set_mode(Client, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                 SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(Client, SSL_SESS_CACHE_OFF);

    TServer S;
    if (!S.Start()) {
        std::fprintf(stderr, "voxlin-bench-tls: the server did not start\n");
        return 1;
    }
    // In these pairs index 0 is plain and 1 is TLS. The rounds alternate, so a slow drift of the
    // machine falls on both.
    std::vector<double> Rate[2], P99[2], LoopCpu[2];
    for (int Round = 0; Round < 3; ++Round)
        for (int Tls = 0; Tls < 2; ++Tls) {
            // Each round and kind gets its own user names, such as t0u17, so no phase reuses those
            // of another.
            const TLoop L = Load(S, Tls != 0, 1000, (Tls ? "t" : "p") + std::to_string(Round) + "u");
            Rate[Tls].push_back(L.Rate);
            P99[Tls].push_back(L.P99);
            LoopCpu[Tls].push_back(L.CpuUs);
        }
    double SetupRate[2], SetupCpu[2];
    for (int Tls = 0; Tls < 2; ++Tls)
        std::tie(SetupRate[Tls], SetupCpu[Tls]) = Setups(S, Tls != 0);
    double Fixed[2];
    for (int Tls = 0; Tls < 2; ++Tls)
        Fixed[Tls] = Load(S, Tls != 0, 1000, (Tls ? "tf" : "pf"), 20000).P99;
    // The background only waits, which gives the baseline for the two loaded probes.
    const double Quiet = Probe(S, "probe0", [](std::atomic<bool>& Stop) {
        while (!Stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    const double Flooded = Probe(S, "probe1", [&](std::atomic<bool>& Stop) { Handshakes(S, Flood, Stop); });
    const double Stalled = Probe(S, "probe2", [&](std::atomic<bool>& Stop) { Stalls(S, 990, Stop); });
    double Idles[2];
    for (int Tls = 0; Tls < 2; ++Tls)
        Idles[Tls] = IdleBytes(Tls != 0, Idle);

    bool Ok = true;
    // Goal is only text; Met alone decides. A changed constant needs its printed goal changed as
    // well.
    const auto Target = [&](const char* What, double Value, const char* Goal, bool Met) {
        std::printf("%-58s %10.2f  (target %s: %s)\n", What, Value, Goal, Met ? "met" : "MISSED");
        Ok = Ok && Met;
    };
    std::printf("\n%-34s %14s %14s\n", "workload", "plain", "TLS");
    std::printf("%-34s %14.0f %14.0f\n", "closed loop N=1,000, msg/s", Median(Rate[0]), Median(Rate[1]));
    std::printf("%-34s %11.2f ms %11.2f ms\n", "closed loop N=1,000, p99", Median(P99[0]), Median(P99[1]));
    std::printf("%-34s %11.2f us %11.2f us\n", "closed loop, server CPU/message", Median(LoopCpu[0]),
                Median(LoopCpu[1]));
    std::printf("%-34s %11.2f ms %11.2f ms\n", "20,000 msg/s N=1,000, p99", Fixed[0], Fixed[1]);
    std::printf("%-34s %14.0f %14.0f\n", "connection setups/s (4 clients)", SetupRate[0], SetupRate[1]);
    std::printf("%-34s %11.1f us %11.1f us\n", "server CPU/connection setup", SetupCpu[0], SetupCpu[1]);
    std::printf("%-34s %14.0f %14.0f\n", ("idle bytes/connection, " + std::to_string(Idle)).c_str(), Idles[0],
                Idles[1]);
    std::printf("\n");
    // With no plain figure the ratio is 0, which misses the target instead of dividing by zero.
    const double Ratio = Median(Rate[0]) > 0 ? Median(Rate[1]) / Median(Rate[0]) : 0;
    Target("closed-loop throughput N=1,000, TLS/plain", Ratio, ">= 0.6", Ratio >= MinThroughputRatio);
    // IdleBytes returns 0 when it could not measure, which would pass as an excellent result
    // without the first test.
    Target("idle TLS connection, bytes", Idles[1], "<= 20480", Idles[1] > 0 && Idles[1] <= MaxIdleTlsBytes);
    Target("full TLS handshakes/s", SetupRate[1], ">= 2000", SetupRate[1] >= MinHandshakesPerSecond);
    Target("TLS p99 at 20,000 msg/s, N=1,000, ms", Fixed[1], "< 5", Fixed[1] >= 0 && Fixed[1] < MaxFixedP99Ms);
    std::printf("%-58s %10.2f\n", "TLS prober p99, quiet server, ms", Quiet);
    // The test for >= 0 turns Probe's -1 into a miss.
    Target(("TLS prober p99 during " + std::to_string(int(Flood)) + " handshakes/s, ms").c_str(), Flooded, "< 10", Flooded >= 0 && Flooded < MaxProberP99Ms);
    Target("TLS prober p99 beside 990 stalled handshakes, ms", Stalled, "< 10",
           Stalled >= 0 && Stalled < MaxProberP99Ms);
    std::printf("%-58s %10.0f\n", "idle TLS above plain, bytes", Idles[1] - Idles[0]);
    std::printf("%-58s %10.2f\n", "server CPU per message, TLS - plain, us", Median(LoopCpu[1]) - Median(LoopCpu[0]));
    // Server CPU time turned into a rate: 400 µs for each setup would allow 2,500 per second.
    std::printf("%-58s %10.0f\n", "handshakes/s one server core allows (1e6 / CPU us)",
                SetupCpu[1] > 0 ? 1e6 / SetupCpu[1] : 0);
    SSL_CTX_free(Client);
    std::system(("rm -rf " + Dir).c_str());
    return Ok ? 0 : 2;
}
