// Test support: a load of senders on the nodes of a TCluster (Cluster.h),
// driven by a timer on the event loop, keeping what each user sent, what of
// it was accepted or refused, and what each user received.
//
// User I ("load<I>", on node I % Nodes at first) sends to user I + 1 (so
// every message crosses nodes); each message's subject is its number in its
// sender's sequence (from 1) and its thread "m" + that number. Every
// PumpEvery, a logged-in sender with no round trip pending sends Burst
// messages, then a note to echo ("sync K"); once echo's answer is back, those
// messages are accepted (the server sent something after them), unless a
// "Not delivered" notice came for them first (Refused, with its text).
//
// A user whose connection closes (its node was killed, or the server cut
// it) logs in again at once on the next node that runs, in order; its
// round trip pending is forgotten, and what it sent in it stays neither
// accepted nor refused. What the old connection had received is kept.
#pragma once

#include "Cluster.h"
#include "Peer.h"

#include <QElapsedTimer>
#include <QTimer>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class TClusterLoad {
public:
    static constexpr int PumpEveryMs = 20;
    static constexpr int Burst = 3;
    // What WaitForAll waits for the accepted messages to arrive, and
    // Quiesce for the round trips pending.
    static constexpr int ArrivalTimeoutMs = 60000;
    static constexpr int QuiesceTimeoutMs = 10000;

    struct TUser {
        std::string Name, Password;
        int Node = 0;
        std::unique_ptr<TPeer> Peer;
        std::size_t Read = 0;        // Peer->Notes looked at
        bool Up = false;              // logged in on Peer
        int Sent = 0;                 // the last number sent
        int SyncNo = 0, Pending = 0;  // the round trip waited for (0: none)
        int Covers = 0;               // the last number sent before it
        std::set<int> Accepted;
        std::map<int, std::string> Refused; // number, the notice's text
        std::map<std::string, std::vector<int>> Got; // by sender, in arrival order
        int Logins = 0;               // connections opened
    };

    TClusterLoad(TCluster& Cluster, int Users) : FCluster(Cluster), FUsers(Users)
    {
        for (int I = 0; I < Users; ++I) {
            FUsers[I].Name = "load" + std::to_string(I);
            FUsers[I].Password = "pw-" + FUsers[I].Name;
            FUsers[I].Node = I % TCluster::Nodes;
        }
        FTimer.setInterval(PumpEveryMs);
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Pump(); });
    }

    // Logs every user in, on its first node; true once all are.
    bool LogIn()
    {
        for (TUser& U : FUsers)
            Open(U);
        FTimer.start();
        return WaitFor([&] {
            for (const TUser& U : FUsers)
                if (!U.Up)
                    return false;
            return true;
        });
    }
    void SetSending(bool On) { FSending = On; }
    // Stops sending and waits until every user is logged in with no round
    // trip pending; false when some are not (Unsettled).
    bool Quiesce()
    {
        FSending = false;
        return WaitFor([&] { return Unsettled().empty(); }, QuiesceTimeoutMs);
    }
    std::vector<const TUser*> Unsettled() const
    {
        std::vector<const TUser*> Out;
        for (const TUser& U : FUsers)
            if (U.Pending != 0 || !U.Up)
                Out.push_back(&U);
        return Out;
    }
    // Waits until every accepted message has arrived.
    bool WaitForAll()
    {
        return WaitFor([&] { return Missing().empty(); }, ArrivalTimeoutMs);
    }
    // "sender:number" of every accepted message that has not arrived.
    std::vector<std::string> Missing() const
    {
        std::vector<std::string> Out;
        for (std::size_t I = 0; I < FUsers.size(); ++I) {
            const TUser& From = FUsers[I];
            const TUser& To = FUsers[(I + 1) % FUsers.size()];
            const auto It = To.Got.find(From.Name);
            const std::set<int> Got = It == To.Got.end() ? std::set<int>{}
                                                         : std::set<int>(It->second.begin(), It->second.end());
            for (int N : From.Accepted)
                if (!Got.contains(N))
                    Out.push_back(From.Name + ":" + std::to_string(N));
        }
        return Out;
    }

    std::vector<TUser>& Users() { return FUsers; }
    // Users whose connection closed after they had logged in.
    int Reconnects() const { return FReconnects; }
    // Milliseconds from the first close after MarkDown until every user
    // was logged in again (-1: not yet, or no close).
    void MarkDown() { FDown.start(); FBackMs = -1; }
    qint64 BackMs() const { return FBackMs; }

private:
    void Open(TUser& U)
    {
        U.Peer = std::make_unique<TPeer>(U.Name, U.Password);
        U.Read = 0;
        U.Up = false;
        U.Pending = 0;
        ++U.Logins;
        U.Peer->Open(FCluster.Port(U.Node));
    }
    void Harvest(TUser& U)
    {
        for (; U.Read < U.Peer->Notes.size(); ++U.Read) {
            const TNote& N = U.Peer->Notes[U.Read];
            if (N.From == "echo") {
                if (U.Pending != 0 && N.Subject == "Re: sync " + std::to_string(U.Pending)) {
                    for (int I = U.Covers - Burst + 1; I <= U.Covers; ++I)
                        if (!U.Refused.contains(I))
                            U.Accepted.insert(I);
                    U.Pending = 0;
                }
            } else if (N.From == "voxlin-server") {
                if (N.Subject == "Not delivered" && N.Thread.starts_with("m"))
                    U.Refused[std::stoi(N.Thread.substr(1))] = N.Message;
            } else {
                U.Got[N.From].push_back(std::stoi(N.Subject));
            }
        }
    }
    void Pump()
    {
        bool AllUp = true;
        for (std::size_t I = 0; I < FUsers.size(); ++I) {
            TUser& U = FUsers[I];
            Harvest(U);
            if (U.Peer->Closed()) {
                if (U.Up)
                    ++FReconnects;
                for (int Try = 0; Try < TCluster::Nodes; ++Try)
                    if (FCluster.Running(U.Node = (U.Node + 1) % TCluster::Nodes))
                        break;
                Open(U);
            }
            U.Up = U.Peer->HasEcho();
            AllUp = AllUp && U.Up;
            if (!FSending || !U.Up || U.Pending != 0)
                continue;
            const std::string& To = FUsers[(I + 1) % FUsers.size()].Name;
            for (int B = 0; B < Burst; ++B) {
                const std::string N = std::to_string(++U.Sent);
                U.Peer->Voxlin.SendNote(To, "", "m" + N, "", N, "load");
            }
            U.Covers = U.Sent;
            U.Pending = ++U.SyncNo;
            U.Peer->Voxlin.SendNote("echo", "", "sync", "", "sync " + std::to_string(U.Pending), "");
        }
        if (AllUp && FBackMs < 0 && FDown.isValid() && FReconnects > 0)
            FBackMs = FDown.elapsed();
    }

    TCluster& FCluster;
    std::vector<TUser> FUsers;
    QTimer FTimer;
    bool FSending = false;
    int FReconnects = 0;
    QElapsedTimer FDown;
    qint64 FBackMs = -1;
};
