/*
 * Keeps this instance's rows in the shared sessions table, and a cached set of the account names
 * that are live on other instances. Take writes a row and, once it is confirmed, notes it in
 * FHeld; Renew writes again whatever FHeld lists, so FHeld decides which rows stay alive, and Drop
 * clears the entry before deleting the row. ReadElsewhere refills FElsewhere, from which
 * HeldElsewhere answers without a query. Callbacks test a weak pointer to FAlive first and return
 * without calling Done once the object is gone.
 */
#include "TPgSessions.h"

#include <cstdio>
#include <random>

namespace {
using TResults = std::vector<TPgLink::TResult>;

// Text for the ::interval casts: the default lease of 15 s becomes "15000 milliseconds".
std::string Interval(std::chrono::milliseconds Span) { return std::to_string(Span.count()) + " milliseconds"; }

// Reads the answer of a count(*) statement. False, with Out left as it was, when the statement did
// not succeed, did not give exactly one row, or gave a null.
bool Count(const TPgLink::TResult& R, long& Out)
{
    if (R.Status != TPgLink::TStatus::Ok || R.Rows.size() != 1 || !R.Rows[0].at(0))
        return false;
    Out = std::stol(*R.Rows[0][0]);
    return true;
}
} // namespace

TPgSessions::TPgSessions(TPgLink& Link, std::string Node, std::size_t Max, QObject* Parent)
    : QObject(Parent), FLink(Link), FMax(Max)
{
    std::random_device Random;
    // Two draws make the 64 bits, the first shifted into the upper half; printed as 16 hex digits
    // plus the terminator they fill Hex exactly.
    const std::uint64_t Token = (std::uint64_t(Random()) << 32) ^ Random();
    char Hex[17];
    std::snprintf(Hex, sizeof Hex, "%016llx", static_cast<unsigned long long>(Token));
    FInstance = std::move(Node) + "/" + Hex;
    FRenew.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(RenewEvery));
    connect(&FRenew, &QTimer::timeout, this, [this] { Renew(); });
    FRenew.start();
}

TPgSessions::~TPgSessions() = default;

void TPgSessions::SetLease(std::chrono::milliseconds LeaseSpan, std::chrono::milliseconds Renew)
{
    // Read when a statement is built, so rows already written keep their old expiry until the next
    // Renew.
    FLease = LeaseSpan;
    FRenew.setInterval(Renew);
}

void TPgSessions::Take(TId Account, std::function<void(TTake, const std::string&)> Done)
{
    // The id is fixed before sending, so a batch that runs twice names the same row both times.
    const std::string Session = FInstance + "#" + std::to_string(++FNext);
    const std::string Id = std::to_string(Account);
    std::weak_ptr<int> Alive = FAlive;
    // The lock is a statement of its own ahead of the count: at PostgreSQL's default isolation a
    // taker that waited for it then counts with a fresh view, including the row the other taker
    // has just committed.
    const bool Queued = FLink.Send(
        {{"SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE", {Id}},
         {"INSERT INTO sessions (id, account, node, lease_expiry) SELECT $2, $1, $3, now() + $4::interval"
          " WHERE EXISTS (SELECT 1 FROM accounts WHERE id = $1)"
          " AND (SELECT count(*) FROM sessions WHERE account = $1 AND lease_expiry > now()) < $5"
          " ON CONFLICT (id) DO NOTHING",
          {Id, Session, FInstance, Interval(FLease), std::to_string(FMax)}},
         // Whether the row is there: also when this batch ran once already
         // and is sent again after a lost connection.
         {"SELECT count(*) FROM sessions WHERE id = $1", {Session}},
         {"SELECT count(*) FROM accounts WHERE id = $1", {Id}}},
        [this, Alive, Account, Session, Done](const TResults& R) {
            if (Alive.expired())
                return;
            long Held = 0, Exists = 0;
            // Held 1 means Taken. Held 0 with Exists 1 means the limit stopped the insert, so
            // Full. Both 0 means the account is gone, so Failed.
            if (!Count(R[2], Held) || !Count(R[3], Exists) || (!Held && !Exists)) {
                Done(TTake::Failed, {});
            } else if (!Held) {
                Done(TTake::Full, {});
            } else {
                FHeld[Session] = Account;
                Done(TTake::Taken, Session);
            }
        });
    // The notice is queued before the outcome is known, so a Take that ends Full also sends one;
    // it only makes other nodes read again.
    if (!Queued)
        Done(TTake::Failed, {});
    else
        FLink.Send("SELECT pg_notify($1, $2)", {Channel, FInstance});
}

void TPgSessions::Drop(const std::string& Session)
{
    // Erased first, so that no later Renew writes the row again. If the DELETE cannot be queued,
    // the row simply runs out with its lease.
    FHeld.erase(Session);
    if (FLink.Send("DELETE FROM sessions WHERE id = $1", {Session}))
        FLink.Send("SELECT pg_notify($1, $2)", {Channel, FInstance});
}

// The list includes this instance when it holds a session. It is also empty when the query could
// not be queued, so an empty list does not prove that nobody holds one.
void TPgSessions::Holders(TId Account, std::function<void(const std::vector<std::string>&)> Done)
{
    std::weak_ptr<int> Alive = FAlive;
    const bool Queued = FLink.Send(
        "SELECT DISTINCT node FROM sessions WHERE account = $1 AND lease_expiry > now() ORDER BY node",
        {std::to_string(Account)}, [Alive, Done](const TResults& R) {
            if (Alive.expired())
                return;
            std::vector<std::string> Out;
            for (const auto& Row : R.front().Rows)
                Out.push_back(Row.at(0).value_or(""));
            Done(Out);
        });
    if (!Queued)
        Done({});
}

void TPgSessions::Renew()
{
    std::vector<TPgLink::TStatement> Batch;
    if (!FHeld.empty()) {
        std::vector<std::string> Ids, Accounts;
        // Two parallel arrays that unnest pairs by position: two sessions of account 7 give two
        // ids and 7, 7.
        for (const auto& [Session, Account] : FHeld) {
            Ids.push_back(Session);
            Accounts.push_back(std::to_string(Account));
        }
        // Accounts removed meanwhile are left out (their rows went with them).
        Batch.push_back({"INSERT INTO sessions (id, account, node, lease_expiry)"
                         " SELECT s.id, s.account, $3, now() + $4::interval"
                         " FROM unnest($1::text[], $2::bigint[]) AS s (id, account)"
                         " JOIN accounts a ON a.id = s.account"
                         " ON CONFLICT (id) DO UPDATE SET lease_expiry = EXCLUDED.lease_expiry",
                         {TPgLink::ArrayOf(Ids), TPgLink::ArrayOf(Accounts), FInstance, Interval(FLease)}});
    }
    // Behind the renewal in the same batch, so rows held here have a new expiry before expired
    // ones are swept. With no sessions held, the sweep goes alone.
    Batch.push_back({"DELETE FROM sessions WHERE lease_expiry < now()", {}});
    FLink.Send(std::move(Batch));
}

void TPgSessions::ReadElsewhere(std::function<void()> Done)
{
    // Three calls during one read lead to a single further read, which answers all three; the read
    // under way may have started too early to show what they ask about.
    if (FReading) {
        FAgain = true;
        if (Done)
            FReadAgain.push_back(std::move(Done));
        return;
    }
    FReading = true;
    std::weak_ptr<int> Alive = FAlive;
    const bool Queued = FLink.Send(
        "SELECT DISTINCT a.name FROM sessions s JOIN accounts a ON a.id = s.account"
        " WHERE s.lease_expiry > now() AND s.node <> $1",
        {FInstance}, [this, Alive, Done](const TResults& R) {
            if (Alive.expired())
                return;
            FReading = false;
            // A failed read keeps the previous set, yet Done still runs: it tells that the read is
            // over, not that it succeeded.
            if (R.front().Status == TPgLink::TStatus::Ok) {
                FElsewhere.clear();
                for (const auto& Row : R.front().Rows)
                    if (Row.at(0))
                        FElsewhere.insert(*Row[0]);
            }
            if (Done)
                Done();
            if (FAgain) {
                // Flag and list are emptied before the next read starts, so that requests arriving
                // during it are gathered afresh and its answer does not set off another read by
                // itself.
                FAgain = false;
                std::vector<std::function<void()>> Waiting = std::move(FReadAgain);
                FReadAgain.clear();
                ReadElsewhere([Waiting = std::move(Waiting)] {
                    for (const auto& W : Waiting)
                        W();
                });
            }
        });
    if (!Queued) {
        // Without this reset, later calls would wait for an answer that is not coming.
        FReading = false;
        if (Done)
            Done();
    }
}
