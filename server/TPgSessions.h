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

private:
    TPgLink& FLink;
    std::string FInstance;
    std::size_t FMax;
    std::uint64_t FNext = 0;
    std::map<std::string, TId> FHeld; // session id -> account
    std::chrono::milliseconds FLease = Lease;
    QTimer FRenew;
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};
