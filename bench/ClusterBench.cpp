// voxlin-bench-cluster: several voxlin-server nodes on one PostgreSQL (a
// cluster of the benchmark's own, as the tests start it), each figure beside
// its reference in the same run:
// - latency/5000: a fixed 5,000 messages/s (--latency-rate=R) among 100
//   users, each of one half sending to the users of the other half in turn,
//   all on node 1 (the reference) and then the halves on nodes 1 and 2
//   (p50, p99; the added p50 is the difference);
// - throughput/1000: three nodes, N = 1,000 connections spread over them,
//   each user sending to the users on the other nodes in turn, closed loop
//   (each sender keeps 4 messages in flight), messages received per second,
//   and the database's commits per second over the same window
//   (pg_stat_database);
// - kill/20: 20 runs of 60 users on three nodes sending across nodes at
//   2,000 messages/s, one node killed with SIGKILL 1.5 s in; its users
//   reconnect to the next node; every message the sender saw accepted must
//   arrive (lost), and arrivals beyond the first are counted (duplicates);
//   before them, as the reference, kill-sqlite/5: the same load on one node
//   on an SQLite file, killed and started again at once on the same file;
// - single/pg and single/sqlite, turn about: one node on PostgreSQL against
//   the same node on an SQLite file: a closed loop between 100 users online
//   on it, in pairs, and stored mail (20 senders send 40 messages to each
//   of 20 users who are offline; the rate until every sender saw them
//   accepted, then the rate at which the 20 collect them).
// Messages answered "Not delivered" are counted and printed.
//
// The database runs with fsync and synchronous_commit on, as deployed
// (--no-fsync: as the tests run it). Exit status 2 when a target is missed
// or a figure was not measured.
#include "ClusterFleet.h"
#include "PgServer.h"
#include "Summary.h"

#include <QCoreApplication>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>

using namespace voxlin_bench;

namespace {
constexpr int InFlight = 4;
constexpr double WarmSeconds = 0.5;
constexpr double MeasureSeconds = 2.0;
constexpr int Rounds = 3;
constexpr int Threads = 4;

double LatencyRate = 5000; // --latency-rate=R
constexpr int LatencyPairs = 50;
constexpr int ThroughputConnections = 1000;
constexpr double ThroughputSeconds = 3.0; // longer: the database's statistics are flushed about once a second
constexpr int KillUsers = 60;
constexpr double KillRate = 2000;
constexpr double KillLoadSeconds = 4.0;
constexpr double KillAtSeconds = 1.5;
constexpr int KillAckEvery = 10;         // messages between two acceptance checks of a sender
constexpr double KillSettleSeconds = 25; // at most, for every accepted message to arrive
constexpr int OnlinePairs = 50;
constexpr int MailSenders = 20, MailRecipients = 20, MailEach = 40;

// Targets.
constexpr double MaxCrossP99Ms = 5.0;
constexpr double ExpectedAddedP50Ms = 1.5; // no target: "about"
constexpr double MinThroughput = 20000;

std::string ServerPath = VOXLIN_SERVER_PATH;
std::string WorkDir; // logs and SQLite files
TPgServer* Pg = nullptr;
std::vector<std::string> NodeOptions; // test options every node gets
int KillRuns = 20;
int KillRunsSqlite = 5; // the reference: one SQLite node killed and started again
int Serial = 0;

std::map<std::string, std::vector<double>> Values; // by figure, one per round
std::map<std::string, std::string> Errors;
std::vector<std::string> KillLines, KillLinesSqlite;

void Fail(benchmark::State& State, const std::string& Name, const std::string& Why)
{
    Errors.try_emplace(Name, Why);
    State.SkipWithError(Why.c_str());
}

double Percentile(std::vector<double> V, double P)
{
    if (V.empty())
        return 0;
    const std::size_t K = std::min(V.size() - 1, static_cast<std::size_t>(P * static_cast<double>(V.size())));
    std::nth_element(V.begin(), V.begin() + static_cast<std::ptrdiff_t>(K), V.end());
    return V[K];
}

double Median(const std::string& Name)
{
    auto Found = Values.find(Name);
    if (Found == Values.end() || Found->second.empty())
        return 0;
    std::vector<double> V = Found->second;
    std::sort(V.begin(), V.end());
    return V.size() % 2 ? V[V.size() / 2] : (V[V.size() / 2 - 1] + V[V.size() / 2]) / 2;
}

// The reason a "Not delivered" notice gives: its text up to the quote.
std::string ReasonOf(std::string_view Notice)
{
    const std::size_t At = Notice.find("<say>");
    if (At == std::string_view::npos)
        return {};
    const std::string_view Say = Notice.substr(At + 5);
    return std::string(Say.substr(0, std::min(Say.find('\n'), Say.find("</say>"))));
}

void Sleep(double Seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(Seconds)); }

// Nodes on one fresh database (or one fresh SQLite file).
class TCluster {
public:
    std::vector<std::uint16_t> Ports;
    std::string Database;

    bool StartPg(std::size_t Count, std::string& Why)
    {
        FSerial = ++Serial;
        Database = "bench" + std::to_string(FSerial);
        if (!Pg->CreateDatabase(QString::fromStdString(Database))) {
            Why = "cannot create the database";
            return false;
        }
        for (std::size_t K = 0; K < Count; ++K)
            if (!Add({"--database", Pg->Uri(QString::fromStdString(Database)).toStdString(), "--node",
                      "node" + std::to_string(K + 1)})) {
                Why = "node " + std::to_string(K + 1) + " did not start (see " + LogOf(K) + ")";
                return false;
            }
        return true;
    }
    bool StartSqlite(std::string& Why)
    {
        FSerial = ++Serial;
        const std::string File = WorkDir + "/bench" + std::to_string(FSerial) + ".db";
        if (!Add({"--database", File})) {
            Why = "the node did not start (see " + LogOf(0) + ")";
            return false;
        }
        return true;
    }
    void Kill(std::size_t K)
    {
        FNodes[K]->Kill();
        Ports[K] = 0;
    }
    // Starts node K again with its arguments, on a new port.
    bool Restart(std::size_t K)
    {
        if (!FNodes[K]->Start(FArguments[K], {}, LogOf(K)))
            return false;
        Ports[K] = FNodes[K]->Port();
        return true;
    }
    // Commits of the database so far (pg_stat_database); -1 when unknown.
    double Commits() const
    {
        QString Out;
        if (!Pg->Psql("SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()", &Out,
                      QString::fromStdString(Database)))
            return -1;
        return Out.toDouble();
    }

private:
    std::string LogOf(std::size_t K) const
    {
        return WorkDir + "/node-" + std::to_string(FSerial) + "-" + std::to_string(K + 1) + ".log";
    }
    bool Add(std::vector<std::string> Options)
    {
        std::vector<std::string> Arguments = {ServerPath,          "--listen",  "127.0.0.1", "--port", "0",
                                              "--test-low-hash-cost", "--log-level", "warning"};
        Arguments.insert(Arguments.end(), Options.begin(), Options.end());
        Arguments.insert(Arguments.end(), NodeOptions.begin(), NodeOptions.end());
        auto Node = std::make_unique<TNode>();
        if (!Node->Start(Arguments, {}, LogOf(FNodes.size())))
            return false;
        Ports.push_back(Node->Port());
        FNodes.push_back(std::move(Node));
        FArguments.push_back(std::move(Arguments));
        return true;
    }
    std::vector<std::unique_ptr<TNode>> FNodes;
    std::vector<std::vector<std::string>> FArguments;
    int FSerial = 0;
};

struct TRun {
    double Rate = 0;               // messages received per second
    std::vector<double> Latencies; // ms
    std::uint64_t Refused = 0;     // "Not delivered"
    bool Failed = false;
};

// Every connection of F sends to its partner: closed loop (Rate 0, each
// sender keeping InFlight messages in flight) or Rate messages/s over all;
// the figures of the Measure seconds after the warm-up.
TRun Drive(TFleet& F, double Rate, double Measure)
{
    TRun R;
    const std::int64_t Start = NowNs();
    const std::int64_t From = Start + static_cast<std::int64_t>(WarmSeconds * 1e9);
    const std::int64_t End = From + static_cast<std::int64_t>(Measure * 1e9);
    std::uint64_t Received = 0, Sent = 0;
    std::size_t Turn = 0;
    F.Lost.clear();
    auto Message = [&](TConn& C) {
        ++C.InFlight;
        F.SendMessage(C, LoadSubject(static_cast<std::size_t>(&C - F.Conns.data()), C.NextSeq++, NowNs()));
    };
    if (Rate == 0)
        for (TConn& C : F.Conns)
            while (C.InFlight < InFlight)
                Message(C);
    auto OnSubject = [&](TConn& To, std::string_view S, std::string_view) {
        if (S == "Not delivered") {
            ++R.Refused;
            --To.InFlight; // the notice goes to the sender
            if (Rate == 0 && NowNs() < End)
                Message(To);
            return;
        }
        std::size_t Sender;
        std::uint64_t Seq;
        std::int64_t Then;
        if (!ParseLoadSubject(S, Sender, Seq, Then) || Sender >= F.Conns.size())
            return;
        const std::int64_t Now = NowNs();
        if (Then >= From && Then < End) {
            ++Received;
            R.Latencies.push_back(static_cast<double>(Now - Then) / 1e6);
        }
        TConn& C = F.Conns[Sender];
        --C.InFlight;
        if (Rate == 0 && Now < End)
            Message(C);
    };
    for (std::int64_t Now; (Now = NowNs()) < End;) {
        if (Rate > 0)
            for (const auto Due = static_cast<std::uint64_t>(static_cast<double>(Now - Start) * 1e-9 * Rate);
                 Sent < Due; ++Sent, Turn = (Turn + 1) % F.Conns.size())
                Message(F.Conns[Turn]);
        F.Poll(Rate > 0 ? 0 : 1, OnSubject);
        F.FlushAll();
    }
    // What is in flight arrives before the next workload starts.
    const std::int64_t Quiet = NowNs() + 5'000'000'000;
    while (NowNs() < Quiet &&
           std::any_of(F.Conns.begin(), F.Conns.end(), [](const TConn& C) { return C.InFlight > 0; })) {
        F.Poll(5, OnSubject);
        F.FlushAll();
    }
    for (TConn& C : F.Conns)
        C.InFlight = 0;
    R.Rate = static_cast<double>(Received) / Measure;
    R.Failed = !F.Lost.empty();
    return R;
}

// Pairs (2k, 2k+1) of users Stem-i; the first of pair k on node
// FirstNode(k), its partner on SecondNode(k).
template <typename A, typename B>
void AddPairs(TFleet& F, const std::string& Stem, int Pairs, int FirstIndex, A&& FirstNode, B&& SecondNode)
{
    for (int K = 0; K < Pairs; ++K) {
        const std::size_t I = F.Add(Stem + std::to_string(FirstIndex + 2 * K), FirstNode(FirstIndex / 2 + K));
        const std::size_t J = F.Add(Stem + std::to_string(FirstIndex + 2 * K + 1), SecondNode(FirstIndex / 2 + K));
        F.Conns[I].Partner = J;
        F.Conns[J].Partner = I;
    }
}

// Users Stem-(First + i), i < Count, user First + i on NodeOf(First + i).
template <typename N> void AddUsers(TFleet& F, const std::string& Stem, int Count, int First, N&& NodeOf)
{
    for (int I = First; I < First + Count; ++I)
        F.Add(Stem + std::to_string(I), NodeOf(I));
}

// Each user of F sends to every user J for which Pair(I, J) holds, in turn,
// so that one sender's share of one mailbox (100 messages kept) does not
// bound a workload whose messages wait in the database.
template <typename P> void SetPartners(TFleet& F, P&& Pair)
{
    for (std::size_t I = 0; I < F.Conns.size(); ++I)
        for (std::size_t J = 0; J < F.Conns.size(); ++J)
            if (I != J && Pair(I, J))
                F.Conns[I].Partners.push_back(J);
}

void RunLatency(benchmark::State& State)
{
    const std::string Name = "latency/5000";
    for (auto _ : State) {
        TCluster Cluster;
        std::string Why;
        if (!Cluster.StartPg(2, Why))
            return Fail(State, Name, Why);
        TFleet Local(Cluster.Ports), Cross(Cluster.Ports);
        // Half the users on node 1 send to the other half, on node 1 (local)
        // or node 2 (cross), and back.
        const int Half = LatencyPairs;
        AddUsers(Local, "l", 2 * Half, 0, [](int) { return 0; });
        AddUsers(Cross, "c", 2 * Half, 0, [Half](int I) { return I < Half ? 0 : 1; });
        for (TFleet* F : {&Local, &Cross})
            SetPartners(*F, [Half](std::size_t I, std::size_t J) { return (I < std::size_t(Half)) != (J < std::size_t(Half)); });
        if (!Local.LogInAll(60000) || !Cross.LogInAll(60000))
            return Fail(State, Name, "cannot log the users in");
        for (int Round = 0; Round < Rounds; ++Round)
            for (TFleet* F : {&Local, &Cross}) {
                const TRun R = Drive(*F, LatencyRate, MeasureSeconds);
                if (R.Failed || R.Latencies.empty())
                    return Fail(State, Name, R.Failed ? "a connection failed" : "nothing arrived");
                const std::string Kind = F == &Local ? "local" : "cross";
                Values["latency/" + Kind + "/refused"].push_back(static_cast<double>(R.Refused));
                Values["latency/" + Kind + "/p50"].push_back(Percentile(R.Latencies, 0.5));
                Values["latency/" + Kind + "/p99"].push_back(Percentile(R.Latencies, 0.99));
            }
        State.SetIterationTime(1);
        State.counters["cross_p99_ms"] = Median("latency/cross/p99");
    }
}

void RunThroughput(benchmark::State& State)
{
    const std::string Name = "throughput/1000";
    for (auto _ : State) {
        TCluster Cluster;
        std::string Why;
        if (!Cluster.StartPg(3, Why))
            return Fail(State, Name, Why);
        std::vector<std::unique_ptr<TFleet>> Fleets;
        const int PairsEach = ThroughputConnections / 2 / Threads;
        for (int T = 0; T < Threads; ++T) {
            Fleets.push_back(std::make_unique<TFleet>(Cluster.Ports));
            TFleet& F = *Fleets.back();
            AddUsers(F, "t", PairsEach * 2, T * PairsEach * 2, [](int I) { return std::size_t(I % 3); });
            SetPartners(F, [&F](std::size_t I, std::size_t J) { return F.Conns[I].Node != F.Conns[J].Node; });
        }
        auto Each = [&](auto&& Work) {
            std::vector<std::thread> Running;
            for (auto& F : Fleets)
                Running.emplace_back([&Work, &F] { Work(*F); });
            for (std::thread& T : Running)
                T.join();
        };
        std::atomic<bool> LoggedIn = true;
        Each([&](TFleet& F) { LoggedIn = F.LogInAll(120000) && LoggedIn; });
        if (!LoggedIn)
            return Fail(State, Name, "cannot log the users in");
        for (int Round = 0; Round < Rounds; ++Round) {
            std::vector<TRun> Runs(Fleets.size());
            std::vector<std::thread> Running;
            for (std::size_t T = 0; T < Fleets.size(); ++T)
                Running.emplace_back([&, T] { Runs[T] = Drive(*Fleets[T], 0, ThroughputSeconds); });
            // psql runs from this thread, which owns the Qt objects.
            Sleep(WarmSeconds);
            const std::int64_t T0 = NowNs();
            const double Before = Cluster.Commits();
            Sleep(ThroughputSeconds - static_cast<double>(NowNs() - T0) / 1e9);
            const std::int64_t T1 = NowNs();
            const double After = Cluster.Commits();
            for (std::thread& T : Running)
                T.join();
            double Rate = 0, Refused = 0;
            std::vector<double> All;
            for (const TRun& R : Runs) {
                if (R.Failed)
                    return Fail(State, Name, "a connection failed");
                Rate += R.Rate;
                Refused += static_cast<double>(R.Refused);
                All.insert(All.end(), R.Latencies.begin(), R.Latencies.end());
            }
            Values["throughput/rate"].push_back(Rate);
            Values["throughput/refused"].push_back(Refused);
            Values["throughput/p99"].push_back(Percentile(All, 0.99));
            if (Before >= 0 && After >= Before)
                Values["throughput/commits"].push_back((After - Before) / (static_cast<double>(T1 - T0) / 1e9));
        }
        State.SetIterationTime(1);
        State.counters["msgs_per_s"] = Median("throughput/rate");
    }
}

struct TKillRun {
    std::uint64_t Sent = 0, Accepted = 0, Unconfirmed = 0, UnconfirmedArrived = 0;
    std::uint64_t Lost = 0, LostToVictim = 0, LostBefore = 0, Duplicates = 0, OutOfOrder = 0, Refused = 0,
                  RefusedAccepted = 0, Dropped = 0;
    double BackMs = 0, SettleS = 0;
};

std::uint64_t ParseNumber(std::string_view S)
{
    std::uint64_t V = 0;
    std::from_chars(S.data(), S.data() + S.size(), V);
    return V;
}

// One kill -9 run; false, with Why, when the run itself could not be made.
// On SQLite (the reference) one node holds every user; it is started again
// on its file at once, and the users log in to it again.
bool KillOnce(int Run, bool OnSqlite, TKillRun& K, std::string& Why)
{
    TCluster Cluster;
    if (OnSqlite ? !Cluster.StartSqlite(Why) : !Cluster.StartPg(3, Why))
        return false;
    const std::size_t Nodes = Cluster.Ports.size();
    TFleet F(Cluster.Ports);
    AddUsers(F, "k", KillUsers, 0, [Nodes](int I) { return std::size_t(I) % Nodes; });
    SetPartners(F, [&F, Nodes](std::size_t I, std::size_t J) { return Nodes == 1 || F.Conns[I].Node != F.Conns[J].Node; });
    const std::size_t N = F.Conns.size();
    std::vector<std::uint64_t> Accepted(N, 0);          // per sender: acknowledged up to
    std::vector<std::vector<std::uint8_t>> Arrivals(N); // per sender, by sequence number
    std::vector<std::set<std::uint64_t>> Refused(N);    // per sender: answered "Not delivered"
    // Per sender: what it sent on a lost connection after its last
    // acknowledgement there (first, last).
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> Unsure(N);
    std::vector<std::uint64_t> Highest(N * N, 0); // by sender and recipient
    std::vector<std::int64_t> RetryAt(N, 0);
    std::vector<bool> OnVictim(N, false);
    std::vector<std::uint64_t> SeqAtKill(N, 0);
    auto OnSubject = [&](TConn& C, std::string_view S, std::string_view E) {
        const std::size_t Me = static_cast<std::size_t>(&C - F.Conns.data());
        if (S.starts_with("Re: a:")) {
            Accepted[Me] = std::max(Accepted[Me], ParseNumber(S.substr(6)));
            return;
        }
        if (S == "Not delivered") {
            // The notice names the refused message in its thread.
            std::size_t Sender;
            std::uint64_t Seq;
            std::int64_t Ns;
            ++K.Refused;
            if (ParseLoadSubject(ThreadOf(E), Sender, Seq, Ns) && Sender < N)
                Refused[Sender].insert(Seq);
            return;
        }
        std::size_t Sender;
        std::uint64_t Seq;
        std::int64_t Ns;
        if (!ParseLoadSubject(S, Sender, Seq, Ns) || Sender >= N)
            return;
        auto& A = Arrivals[Sender];
        if (A.size() <= Seq)
            A.resize(Seq + 1, 0);
        if (A[Seq] < 255 && A[Seq]++ == 0) {
            std::uint64_t& Top = Highest[Sender * N + static_cast<std::size_t>(&C - F.Conns.data())];
            if (Seq < Top)
                ++K.OutOfOrder;
            Top = std::max(Top, Seq);
        }
    };
    if (!F.LogInAll(60000, OnSubject)) {
        Why = "cannot log the users in";
        return false;
    }
    // Users of a lost connection log in again on the next node that runs.
    auto Reconnect = [&](std::int64_t Now) {
        K.Dropped += F.Lost.size();
        for (const std::size_t I : F.Lost) {
            TConn& C = F.Conns[I];
            if (C.NextSeq - 1 > Accepted[I])
                Unsure[I].emplace_back(Accepted[I] + 1, C.NextSeq - 1);
            Accepted[I] = C.NextSeq - 1; // what follows is acknowledged on the new connection
            RetryAt[I] = Now + 20'000'000;
        }
        F.Lost.clear();
        for (std::size_t I = 0; I < N; ++I) {
            TConn& C = F.Conns[I];
            if (C.State != TConn::TState::Down || RetryAt[I] > Now)
                continue;
            std::size_t Node = (C.Node + 1) % Nodes;
            for (std::size_t Tried = 0; Cluster.Ports[Node] == 0 && Tried < Nodes; ++Tried)
                Node = (Node + 1) % Nodes;
            if (!F.Open(C, Node))
                RetryAt[I] = Now + 100'000'000;
        }
    };
    auto Send = [&](TConn& C) {
        const std::size_t Me = static_cast<std::size_t>(&C - F.Conns.data());
        const std::uint64_t Seq = C.NextSeq++;
        const std::string Subject = LoadSubject(Me, Seq, NowNs());
        F.SendMessage(C, Subject, Subject);
        // Staggered, so that the kill finds the senders at every distance
        // from their last acknowledgement.
        if ((Seq + Me) % KillAckEvery == 0)
            F.Send(C, MessageElement("echo", "a:" + std::to_string(Seq)));
    };
    auto AllReady = [&] {
        return std::all_of(F.Conns.begin(), F.Conns.end(),
                           [](const TConn& C) { return C.State == TConn::TState::Ready; });
    };
    const std::size_t Victim = static_cast<std::size_t>(Run) % Nodes;
    const std::int64_t Start = NowNs();
    const std::int64_t KillAt = Start + static_cast<std::int64_t>(KillAtSeconds * 1e9);
    const std::int64_t StopAt = Start + static_cast<std::int64_t>(KillLoadSeconds * 1e9);
    std::int64_t KilledNs = 0, BackNs = 0;
    std::uint64_t Slots = 0;
    std::size_t Turn = 0;
    for (std::int64_t Now; (Now = NowNs()) < StopAt;) {
        if (KilledNs == 0 && Now >= KillAt) {
            Cluster.Kill(Victim);
            KilledNs = Now;
            for (std::size_t I = 0; I < N; ++I) {
                OnVictim[I] = F.Conns[I].Node == Victim;
                SeqAtKill[I] = F.Conns[I].NextSeq;
            }
            if (OnSqlite && !Cluster.Restart(Victim)) {
                Why = "the node did not start again";
                return false;
            }
        }
        const auto Due = static_cast<std::uint64_t>(static_cast<double>(Now - Start) * 1e-9 * KillRate);
        for (; Slots < Due; ++Slots, Turn = (Turn + 1) % N)
            if (F.Conns[Turn].State == TConn::TState::Ready)
                Send(F.Conns[Turn]);
        F.Poll(1, OnSubject);
        Reconnect(NowNs());
        F.FlushAll();
        if (KilledNs != 0 && BackNs == 0 && AllReady())
            BackNs = NowNs();
    }
    // The last acknowledgement of every sender, then every accepted message.
    std::vector<bool> Asked(N, false);
    // Accepted messages that have not arrived; of them, in ToVictim those
    // for users the killed node held, and in Before those sent before the
    // kill. (The recipient of a sender's Q-th message is its partner
    // (Q - 1) modulo their count.)
    auto Missing = [&](std::uint64_t* ToVictim = nullptr, std::uint64_t* Before = nullptr) {
        std::uint64_t M = 0;
        for (std::size_t S = 0; S < N; ++S)
            for (std::uint64_t Q = 1; Q <= Accepted[S]; ++Q)
                if ((Q >= Arrivals[S].size() || Arrivals[S][Q] == 0) && !Refused[S].count(Q) &&
                    std::none_of(Unsure[S].begin(), Unsure[S].end(),
                                 [Q](const auto& R) { return Q >= R.first && Q <= R.second; })) {
                    ++M;
                    const auto& P = F.Conns[S].Partners;
                    if (ToVictim && !P.empty())
                        *ToVictim += OnVictim[P[(Q - 1) % P.size()]];
                    if (Before)
                        *Before += Q < SeqAtKill[S];
                }
        return M;
    };
    const std::int64_t SettleFrom = NowNs();
    const std::int64_t Deadline = SettleFrom + static_cast<std::int64_t>(KillSettleSeconds * 1e9);
    for (std::int64_t Now; (Now = NowNs()) < Deadline;) {
        bool Acked = true;
        for (std::size_t I = 0; I < N; ++I) {
            TConn& C = F.Conns[I];
            if (C.State == TConn::TState::Ready && !Asked[I]) {
                F.Send(C, MessageElement("echo", "a:" + std::to_string(C.NextSeq - 1)));
                Asked[I] = true;
            }
            Acked = Acked && C.State == TConn::TState::Ready && Accepted[I] == C.NextSeq - 1;
        }
        if (Acked && Missing() == 0)
            break;
        F.Poll(5, OnSubject);
        for (const std::size_t I : F.Lost)
            Asked[I] = false;
        Reconnect(NowNs());
        F.FlushAll();
        if (BackNs == 0 && AllReady())
            BackNs = NowNs();
    }
    K.SettleS = static_cast<double>(NowNs() - SettleFrom) / 1e9;
    // Late arrivals: duplicates come when the next node serving a user reads
    // the rows the killed node wrote but did not mark done.
    for (const std::int64_t Tail = NowNs() + 3'000'000'000; NowNs() < Tail;) {
        F.Poll(5, OnSubject);
        Reconnect(NowNs());
        F.FlushAll();
    }
    K.BackMs = BackNs ? static_cast<double>(BackNs - KilledNs) / 1e6 : -1;
    K.Lost = Missing(&K.LostToVictim, &K.LostBefore);
    for (std::size_t S = 0; S < N; ++S) {
        K.Sent += F.Conns[S].NextSeq - 1;
        for (const std::uint64_t Q : Refused[S])
            K.RefusedAccepted += std::none_of(Unsure[S].begin(), Unsure[S].end(),
                                              [Q](const auto& R) { return Q >= R.first && Q <= R.second; });
        for (const auto& R : Unsure[S]) {
            K.Unconfirmed += R.second - R.first + 1;
            for (std::uint64_t Q = R.first; Q <= R.second; ++Q)
                K.UnconfirmedArrived += Q < Arrivals[S].size() && Arrivals[S][Q] > 0;
        }
        for (const std::uint8_t A : Arrivals[S])
            K.Duplicates += A > 1 ? A - 1 : 0;
    }
    K.Accepted = K.Sent - K.Unconfirmed - K.RefusedAccepted;
    return true;
}

void RunKill(benchmark::State& State, bool OnSqlite)
{
    const int Runs = OnSqlite ? KillRunsSqlite : KillRuns;
    const std::string Name = (OnSqlite ? "kill-sqlite/" : "kill/") + std::to_string(Runs);
    const std::string Key = OnSqlite ? "kill-sqlite/" : "kill/";
    for (auto _ : State) {
        for (int Run = 0; Run < Runs; ++Run) {
            TKillRun K;
            std::string Why;
            if (!KillOnce(Run, OnSqlite, K, Why))
                return Fail(State, Name, "run " + std::to_string(Run + 1) + ": " + Why);
            char Line[512];
            std::snprintf(Line, sizeof Line,
                          "run %2d: node %zu killed, %llu connections lost; %llu sent, %llu accepted, lost %llu (%llu for its users, %llu sent "
                          "before the kill), duplicates %llu, out of order %llu, not delivered %llu; %llu "
                          "unconfirmed, %llu of them arrived; all back in %.0f ms, settled in %.1f s",
                          Run + 1, static_cast<std::size_t>(Run) % (OnSqlite ? 1 : 3) + 1,
                          (unsigned long long)K.Dropped, (unsigned long long)K.Sent, (unsigned long long)K.Accepted, (unsigned long long)K.Lost,
                          (unsigned long long)K.LostToVictim, (unsigned long long)K.LostBefore,
                          (unsigned long long)K.Duplicates, (unsigned long long)K.OutOfOrder,
                          (unsigned long long)K.Refused, (unsigned long long)K.Unconfirmed,
                          (unsigned long long)K.UnconfirmedArrived, K.BackMs, K.SettleS);
            std::fprintf(stderr, "%s\n", Line);
            (OnSqlite ? KillLinesSqlite : KillLines).push_back(Line);
            Values[Key + "sent"].push_back(static_cast<double>(K.Sent));
            Values[Key + "accepted"].push_back(static_cast<double>(K.Accepted));
            Values[Key + "lost"].push_back(static_cast<double>(K.Lost));
            Values[Key + "duplicates"].push_back(static_cast<double>(K.Duplicates));
            Values[Key + "order"].push_back(static_cast<double>(K.OutOfOrder));
            Values[Key + "refused"].push_back(static_cast<double>(K.Refused));
            Values[Key + "back"].push_back(K.BackMs);
        }
        State.SetIterationTime(1);
    }
}

// One node, on PostgreSQL or on an SQLite file: a closed loop between users
// online on it, then stored mail.
void RunSingle(benchmark::State& State, bool OnPg)
{
    const std::string Name = OnPg ? "single/pg" : "single/sqlite";
    for (auto _ : State) {
        TCluster Cluster;
        std::string Why;
        if (OnPg ? !Cluster.StartPg(1, Why) : !Cluster.StartSqlite(Why))
            return Fail(State, Name, Why);
        {
            TFleet Online(Cluster.Ports);
            AddPairs(Online, "o", OnlinePairs, 0, [](int) { return 0; }, [](int) { return 0; });
            if (!Online.LogInAll(60000))
                return Fail(State, Name, "cannot log the online users in");
            const TRun R = Drive(Online, 0, MeasureSeconds);
            if (R.Failed)
                return Fail(State, Name, "a connection failed");
            Values[Name + "/online"].push_back(R.Rate);
            Values[Name + "/online-p99"].push_back(Percentile(R.Latencies, 0.99));
        }
        TFleet Recipients(Cluster.Ports), Senders(Cluster.Ports);
        for (int I = 0; I < MailRecipients; ++I)
            Recipients.Add("r" + std::to_string(I), 0);
        for (int I = 0; I < MailSenders; ++I)
            Senders.Add("s" + std::to_string(I), 0);
        if (!Recipients.LogInAll(60000))
            return Fail(State, Name, "cannot make the recipients");
        for (TConn& C : Recipients.Conns)
            Recipients.Close(C);
        Sleep(0.5); // their sessions end
        if (!Senders.LogInAll(60000))
            return Fail(State, Name, "cannot log the senders in");
        const std::uint64_t Total = std::uint64_t(MailSenders) * MailRecipients * MailEach;
        std::uint64_t Refused = 0, Acked = 0, Got = 0;
        std::string FirstRefusal;
        // Each sender sends one message to each recipient, then asks echo,
        // and sends the next round once echo has answered (the server has
        // kept the round): MailEach rounds. All at once, a node on a shared
        // database runs out of the message ids it draws in blocks before
        // the next block comes, and refuses the rest as mail it cannot keep.
        std::vector<int> Rounds(Senders.Conns.size(), 0);
        auto SendRound = [&](std::size_t S) {
            TConn& C = Senders.Conns[S];
            std::string Batch;
            for (int R = 0; R < MailRecipients; ++R)
                Batch += MessageElement("r" + std::to_string(R), LoadSubject(S, C.NextSeq++, NowNs()));
            Batch += MessageElement("echo", "a:round");
            Senders.Send(C, Batch);
            ++Rounds[S];
        };
        const std::int64_t T0 = NowNs();
        for (std::size_t S = 0; S < Senders.Conns.size(); ++S)
            SendRound(S);
        const std::int64_t KeepDeadline = T0 + 30'000'000'000;
        while (Acked < Senders.Conns.size() && NowNs() < KeepDeadline && Senders.Lost.empty()) {
            Senders.Poll(5, [&](TConn& C, std::string_view S, std::string_view E) {
                if (S == "Re: a:round") {
                    const std::size_t Me = static_cast<std::size_t>(&C - Senders.Conns.data());
                    if (Rounds[Me] < MailEach)
                        SendRound(Me);
                    else
                        ++Acked;
                }
                if (S == "Not delivered" && Refused++ == 0)
                    FirstRefusal = ReasonOf(E);
            });
            Senders.FlushAll();
        }
        const std::int64_t T1 = NowNs();
        if (Acked < Senders.Conns.size() || Refused > 0)
            return Fail(State, Name,
                        Refused ? std::to_string(Refused) + " messages not delivered, the first for: " + FirstRefusal
                                : "the senders were not answered (rounds sent: " +
                                      std::to_string(*std::min_element(Rounds.begin(), Rounds.end())) + " to " +
                                      std::to_string(*std::max_element(Rounds.begin(), Rounds.end())) + " of " +
                                      std::to_string(MailEach) + ")");
        std::vector<std::vector<bool>> Seen(Senders.Conns.size(), std::vector<bool>(MailEach * MailRecipients + 1));
        auto Take = [&](TConn&, std::string_view S, std::string_view) {
            std::size_t Sender;
            std::uint64_t Seq;
            std::int64_t Ns;
            if (ParseLoadSubject(S, Sender, Seq, Ns) && Sender < Seen.size() && Seq < Seen[Sender].size() &&
                !Seen[Sender][Seq]) {
                Seen[Sender][Seq] = true;
                ++Got;
            }
        };
        const std::int64_t T2 = NowNs();
        if (!Recipients.LogInAll(60000, Take))
            return Fail(State, Name, "cannot log the recipients in");
        const std::int64_t CollectDeadline = NowNs() + 30'000'000'000;
        while (Got < Total && NowNs() < CollectDeadline && Recipients.Lost.empty())
            Recipients.Poll(5, Take);
        const std::int64_t T3 = NowNs();
        if (Got < Total)
            return Fail(State, Name, std::to_string(Total - Got) + " kept messages did not arrive");
        Values[Name + "/keep"].push_back(static_cast<double>(Total) / (static_cast<double>(T1 - T0) / 1e9));
        Values[Name + "/collect"].push_back(static_cast<double>(Total) / (static_cast<double>(T3 - T2) / 1e9));
        State.SetIterationTime(1);
    }
}

bool Report(const TSummary& Summary)
{
    bool Met = true;
    auto Unmeasured = [&](const std::string& Name) {
        std::string Why = Errors.contains(Name) ? Errors[Name] : Summary.Unmeasured(Name);
        if (Why.empty())
            Why = "no figure";
        std::printf("%-28s not measured (MISSED): %s\n", Name.c_str(), Why.c_str());
        Met = false;
    };
    auto Check = [&](bool Ok) {
        Met = Met && Ok;
        return Ok ? "met" : "MISSED";
    };
    std::printf("\n");
    // A workload that failed part way prints what it measured before, and
    // the reason.
    auto Refusals = [&](const std::string& Key) {
        double T = 0;
        for (const double V : Values[Key])
            T += V;
        return T > 0 ? " (" + std::to_string(static_cast<long long>(T)) + " answered \"Not delivered\")" : std::string();
    };
    if (Values.contains("latency/cross/p99")) {
        const double LP50 = Median("latency/local/p50"), LP99 = Median("latency/local/p99");
        const double CP50 = Median("latency/cross/p50"), CP99 = Median("latency/cross/p99");
        std::printf("latency at %.0f msg/s, %d users          p50        p99\n", LatencyRate, 2 * LatencyPairs);
        std::printf("  both users on node 1 (reference) %8.2f ms %8.2f ms%s\n", LP50, LP99,
                    Refusals("latency/local/refused").c_str());
        std::printf("  users on nodes 1 and 2           %8.2f ms %8.2f ms  (target p99 < %.0f ms: %s)%s\n", CP50,
                    CP99, MaxCrossP99Ms, Check(CP99 > 0 && CP99 < MaxCrossP99Ms),
                    Refusals("latency/cross/refused").c_str());
        std::printf("  added across nodes               %8.2f ms %8.2f ms  (p50 about %.1f ms expected)\n",
                    CP50 - LP50, CP99 - LP99, ExpectedAddedP50Ms);
    }
    if (!Values.contains("latency/cross/p99") || Errors.contains("latency/5000"))
        Unmeasured("latency/5000");
    if (Values.contains("throughput/rate")) {
        const double Rate = Median("throughput/rate"), Commits = Median("throughput/commits");
        std::printf("three nodes, N = %d, closed loop, every message across nodes: %.0f msg/s  (target >= %.0f: "
                    "%s); p99 %.2f ms; database commits %.0f/s (%.1f messages a commit)%s\n",
                    ThroughputConnections, Rate, MinThroughput, Check(Rate >= MinThroughput),
                    Median("throughput/p99"), Commits, Commits > 0 ? Rate / Commits : 0,
                    Refusals("throughput/refused").c_str());
    }
    if (!Values.contains("throughput/rate") || Errors.contains("throughput/1000"))
        Unmeasured("throughput/1000");
    auto Kills = [&](const std::string& Key, int Runs, const std::vector<std::string>& Lines, const char* What) {
        if (!Values.contains(Key + "lost") || Values[Key + "lost"].size() != static_cast<std::size_t>(Runs))
            return Unmeasured(Key + std::to_string(Runs));
        std::printf("kill -9 of %s, %d runs:\n", What, Runs);
        for (const std::string& L : Lines)
            std::printf("  %s\n", L.c_str());
        auto Sum = [&](const std::string& K) {
            double T = 0;
            for (const double V : Values[Key + K])
                T += V;
            return static_cast<unsigned long long>(T);
        };
        const auto Lost = Sum("lost"), Order = Sum("order");
        std::printf("  in all: %llu sent, %llu accepted, lost %llu (target 0: %s), out of order %llu (target 0: %s), "
                    "duplicates %llu, not delivered %llu; all logged in again %.0f ms after the kill (median)\n",
                    Sum("sent"), Sum("accepted"), Lost, Check(Lost == 0), Order, Check(Order == 0),
                    Sum("duplicates"), Sum("refused"), Median(Key + "back"));
    };
    Kills("kill-sqlite/", KillRunsSqlite, KillLinesSqlite, "the one SQLite node, started again at once (reference)");
    Kills("kill/", KillRuns, KillLines, "one node of three on PostgreSQL");
    std::printf("one node                           PostgreSQL      SQLite   PostgreSQL/SQLite\n");
    for (const auto& [Key, Label] : std::vector<std::pair<std::string, std::string>>{
             {"online", "online users, closed loop msg/s"},
             {"online-p99", "online users, closed loop p99 ms"},
             {"keep", "stored mail kept, msg/s"},
             {"collect", "stored mail collected, msg/s"}}) {
        const double P = Median("single/pg/" + Key), S = Median("single/sqlite/" + Key);
        std::printf("  %-32s %10.2f  %10.2f  %8.2fx\n", Label.c_str(), P, S, S > 0 ? P / S : 0);
    }
    for (const char* Name : {"single/pg", "single/sqlite"})
        if (!Values.contains(std::string(Name) + "/collect"))
            Unmeasured(Name);
    return Met;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    rlimit Limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max) {
        Limit.rlim_cur = Limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &Limit);
    }
    bool Durable = true;
    std::vector<char*> Rest;
    for (int I = 0; I < argc; ++I) {
        if (std::strcmp(argv[I], "--no-fsync") == 0)
            Durable = false;
        else if (std::strncmp(argv[I], "--latency-rate=", 15) == 0)
            LatencyRate = std::max(1.0, std::atof(argv[I] + 15));
        else if (std::strncmp(argv[I], "--kill-runs=", 12) == 0)
            KillRuns = std::max(1, std::atoi(argv[I] + 12));
        else if (std::strncmp(argv[I], "--node-option=", 14) == 0)
            NodeOptions.emplace_back(argv[I] + 14);
        else
            Rest.push_back(argv[I]);
    }
    int RestCount = static_cast<int>(Rest.size());
    char** RestArgs = Rest.data();
    benchmark::Initialize(&RestCount, RestArgs);
    char Template[] = "/tmp/voxlin-cluster-XXXXXX";
    if (!::mkdtemp(Template)) {
        std::fprintf(stderr, "voxlin-bench-cluster: cannot make a folder under /tmp\n");
        return 1;
    }
    WorkDir = Template;
    TPgServer Server;
    if (Durable)
        Server.ExtraOptions = "-c fsync=on -c synchronous_commit=on";
    QString Why;
    if (Server.Start(Why)) {
        Pg = &Server;
        QString Fsync;
        Server.Psql("SHOW fsync", &Fsync);
        std::fprintf(stderr, "voxlin-bench-cluster: PostgreSQL with fsync %s\n", qPrintable(Fsync));
    } else {
        std::fprintf(stderr, "voxlin-bench-cluster: no PostgreSQL (%s); only the SQLite figures run\n",
                     qPrintable(Why));
    }
    auto Register = [](const char* Name, auto&& Function) {
        benchmark::RegisterBenchmark(Name, Function)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    };
    auto NeedsPg = [](const std::string& Name, auto&& Function) {
        return [Name, Function](benchmark::State& State) {
            if (!Pg) {
                Errors.try_emplace(Name, "no PostgreSQL");
                State.SkipWithError("no PostgreSQL");
                return;
            }
            Function(State);
        };
    };
    Register("latency/5000", NeedsPg("latency/5000", RunLatency));
    Register("throughput/1000", NeedsPg("throughput/1000", RunThroughput));
    // PostgreSQL and SQLite take turns, so that a burst of other work on the
    // machine falls on both sides.
    for (int Round = 0; Round < Rounds; ++Round) {
        Register("single/sqlite", [](benchmark::State& S) { RunSingle(S, false); });
        Register("single/pg", NeedsPg("single/pg", [](benchmark::State& S) { RunSingle(S, true); }));
    }
    Register(("kill-sqlite/" + std::to_string(KillRunsSqlite)).c_str(),
             [](benchmark::State& S) { RunKill(S, true); });
    Register(("kill/" + std::to_string(KillRuns)).c_str(),
             NeedsPg("kill/" + std::to_string(KillRuns), [](benchmark::State& S) { RunKill(S, false); }));
    TSummary Summary;
    benchmark::RunSpecifiedBenchmarks(&Summary);
    benchmark::Shutdown();
    const bool Met = Report(Summary);
    // The nodes' logs and SQLite files stay when a figure is missed.
    if (Met)
        QDir(QString::fromStdString(WorkDir)).removeRecursively();
    else
        std::printf("(the nodes' logs are in %s)\n", WorkDir.c_str());
    return Met ? 0 : 2;
}
