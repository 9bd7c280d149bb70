// TPgSessions: which node holds which account's sessions, in the sessions
// table several nodes share (TPgSchema), through a TPgLink.
//
// Each node instance has its own name in the table: the node's name, a '/'
// and a token drawn at construction, so the rows of a node's earlier life
// (a killed process) are never taken for its own: they expire.
//
// Leases. A row's lease runs Lease past its last renewal, on the database's
// clock. Every RenewEvery the node renews the rows of the sessions it holds,
// writing them again when they are gone (the database was unreachable longer
// than a lease and another node swept them), and removes every expired row
// of any node. A killed node's rows expire within Lease; until then messages
// for its users are to be kept as stored mail.
//
// Take counts an account's live sessions on every node and takes a row only
// under the limit, one transaction holding the account's row lock, so two
// nodes taking the last place at once cannot both get it.
//
// Sessions elsewhere. After each Take and Drop the node sends a NOTIFY on
// Channel (its payload the instance's name) as a statement of its own,
// pipelined behind that commit, so other nodes learn at once that a session
// came or went. ReadElsewhere reads which accounts hold a live session on
// another instance; HeldElsewhere answers from the last such read. The
// owner reads again on each NOTIFY from another instance and on a timer
// (leases that expire send nothing). Reads asked for while one is under way
// are folded into one more read after it.
//
// Values go as parameters only; lists go as array parameters, each element
// quoted (TPgLink::ArrayOf). Answers come through callbacks on the event
// loop; none after the object is gone. The link is the caller's and must outlive this object.
#pragma once

#include "TPgLink.h"

#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class TPgSessions : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds RenewEvery{5};
    static constexpr std::chrono::seconds Lease{15};
    // Live sessions of one account over every node (the router's
    // MaxSessionsPerAccount), unless the constructor is given another.
    static constexpr std::size_t MaxSessions = 10;
    // The channel of the NOTIFY sent after each Take and Drop.
    static constexpr const char* Channel = "voxlin_sessions";

    using TId = std::int64_t; // an account's id
    enum class TTake {
        Taken,   // the row is written; Drop it when the session ends
        Full,    // the account holds MaxSessions live sessions already
        Failed,  // the database refused (the account is gone, ...)
    };

    TPgSessions(TPgLink& Link, std::string Node, std::size_t Max = MaxSessions, QObject* Parent = nullptr);
    ~TPgSessions() override;

    // This node instance's name in the table.
    const std::string& Instance() const { return FInstance; }
    // The leases in force from now on (tests shorten them); renewals
    // follow every Renew.
    void SetLease(std::chrono::milliseconds Lease, std::chrono::milliseconds Renew);

    // Takes a row for a new session of Account; Done gets the outcome and,
    // when Taken, the session's id.
    void Take(TId Account, std::function<void(TTake, const std::string& Session)> Done);
    // Removes a session's row (a session that has ended).
    void Drop(const std::string& Session);
    // The node instances that hold a live session of Account, in name order.
    void Holders(TId Account, std::function<void(const std::vector<std::string>& Instances)> Done);
    // Renews now (the timer also does, every RenewEvery).
    void Renew();

    // Reads again which account names hold a live session on another
    // instance; Done (may be empty) once this read, or the one it was
    // folded into, is answered.
    void ReadElsewhere(std::function<void()> Done = {});
    // Whether, at the last read, Name had a live session on another
    // instance.
    bool HeldElsewhere(const std::string& Name) const { return FElsewhere.count(Name) != 0; }

private:
    TPgLink& FLink;
    std::string FInstance;
    std::size_t FMax;
    std::uint64_t FNext = 0;
    std::map<std::string, TId> FHeld; // session id -> account
    std::chrono::milliseconds FLease = Lease;
    QTimer FRenew;
    std::set<std::string> FElsewhere;
    bool FReading = false;
    std::vector<std::function<void()>> FReadAgain; // asked for during a read
    bool FAgain = false;
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};
