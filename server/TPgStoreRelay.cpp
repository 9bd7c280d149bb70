// TPgStore's mail between nodes: the watched users' rows read from the
// database, on a wake-up, on a timer and after a reconnect; the sweep of
// rows whose holders have gone.
#include "TPgStore.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace {
// The account a wake-up's payload names (its id in decimal), or none. A
// wake-up comes for every message between nodes: ids are compared as
// numbers, not as texts made for each account.
const TStoreBackend::TAccount* Named(const std::vector<TStoreBackend::TAccount>& Accounts,
                                     const std::string& Payload)
{
    TStoreBackend::TId Id = TStoreBackend::NoId;
    const char* End = Payload.data() + Payload.size();
    const auto [Ptr, Error] = std::from_chars(Payload.data(), End, Id);
    if (Payload.empty() || Error != std::errc() || Ptr != End)
        return nullptr;
    const auto It = std::find_if(Accounts.begin(), Accounts.end(), [Id](const auto& A) { return A.Id == Id; });
    return It == Accounts.end() ? nullptr : &*It;
}
} // namespace

void TPgStore::Serve(const std::string& User, std::function<void()> Ready)
{
    FWatched.insert(User);
    Read({User}, true, std::move(Ready));
}

void TPgStore::Woken(const std::string& Payload)
{
    if (const TAccount* A = Named(FAccounts, Payload)) {
        if (FWatched.count(A->Name))
            Read({A->Name}, false, {});
        return;
    }
    Read({FWatched.begin(), FWatched.end()}, false, {});
}

// Reads the rows of Users and appends those not held yet; Whole also drops
// held rows the database no longer has (removed by another node), but for
// rows this node's unconfirmed batches insert. Ready is called once the
// answer is in, read or not.
void TPgStore::Read(std::vector<std::string> Users, bool Whole, std::function<void()> Ready)
{
    if (Users.empty() || !Usable()) {
        if (Ready)
            Ready();
        return;
    }
    std::weak_ptr<int> Alive = FAlive;
    const std::string Names = TPgLink::ArrayOf(Users);
    const auto Answer = [this, Alive, Users = std::move(Users), Whole,
                         Ready](const std::vector<TPgLink::TResult>& Results) {
        if (Alive.expired())
            return;
        const TPgLink::TResult& R = Results.front();
        std::vector<std::string> Arrived;
        if (R.Status == TPgLink::TStatus::Ok && Usable()) {
            std::map<std::string, std::vector<const std::vector<TPgLink::TValue>*>> ByUser;
            for (const auto& Row : R.Rows)
                ByUser[*Row.at(1)].push_back(&Row);
            for (const std::string& User : Users) {
                TMailbox& Box = FMailboxes[User];
                std::set<TId> Held, Stored;
                for (const auto* Row : ByUser[User])
                    Stored.insert(std::stoll(*Row->at(0)));
                if (Whole) {
                    TMailbox Kept;
                    FLimits.Drop(Box);
                    FCounts.Mail -= Box.Notes.size();
                    for (TKept& K : Box.Notes)
                        if (Stored.count(K.Row) || FInserting.count(K.Row))
                            Count(Kept, std::move(K));
                    Box = std::move(Kept);
                }
                for (const TKept& K : Box.Notes)
                    Held.insert(K.Row);
                bool Added = false;
                for (const auto* Row : ByUser[User]) {
                    const TId Id = std::stoll(*Row->at(0));
                    if (Held.count(Id) || FRemoving.count(Id) || FInserting.count(Id))
                        continue;
                    FLastId = std::max(FLastId + 1, Id);
                    Count(Box, TKept{FLastId, Id, *Row->at(3), *Row->at(2)});
                    Added = true;
                }
                if (Added)
                    Arrived.push_back(User);
                if (Box.Notes.empty())
                    FMailboxes.erase(User);
            }
        }
        if (Ready)
            Ready();
        for (const std::string& User : Arrived)
            if (FOnArrived && !Alive.expired())
                FOnArrived(User);
    };
    const bool Queued = FLink.Send("SELECT id, recipient, sender, element FROM mail WHERE recipient = ANY ($1::text[])"
                                   " AND NOT ($2::text = ANY (done)) ORDER BY kept, id",
                                   {Names, FSessions.Instance()}, Answer);
    if (!Queued && Ready)
        Ready();
}

// Rows some instance has written whose recipient no longer has a live
// session on an instance outside their done: no one is left to write them.
void TPgStore::Sweep()
{
    FLink.Send("DELETE FROM mail m WHERE m.done <> '{}' AND NOT EXISTS ("
               "SELECT 1 FROM sessions s JOIN accounts a ON a.id = s.account WHERE a.name = m.recipient"
               " AND s.lease_expiry > now() AND NOT (s.node = ANY (m.done)))");
}

// Another node removed rows of the account Payload names: the rows held
// here for that recipient are checked (all held rows when it names no
// account known here).
void TPgStore::Release(const std::string& Payload)
{
    const TAccount* A = Named(FAccounts, Payload);
    if (!A)
        FCheckAll = true;
    else if (FMailboxes.count(A->Name) && !FWatched.count(A->Name))
        FToCheck.insert(A->Name);
    Prune();
}

// Rows held for users this node does not serve (all of them, or those of
// FToCheck) that another node has written (removed, or marked done while a
// session elsewhere, perhaps of a node that died, has not) leave memory and
// the limits: they are no longer a backlog of the recipient's. While a check is under way, the next waits
// for its answer.
void TPgStore::Prune()
{
    if (FChecking || !Available())
        return;
    std::string Ids;
    for (const auto& [User, Box] : FMailboxes)
        if (!FWatched.count(User) && (FCheckAll || FToCheck.count(User)))
            for (const TKept& K : Box.Notes)
                if (!FInserting.count(K.Row) && !FRemoving.count(K.Row))
                    Ids += (Ids.empty() ? "" : ",") + std::to_string(K.Row);
    FCheckAll = false;
    FToCheck.clear();
    if (Ids.empty())
        return;
    std::weak_ptr<int> Alive = FAlive;
    FChecking = true;
    const bool Queued = FLink.Send(
        "SELECT r.id FROM unnest($1::bigint[]) AS r (id)"
        " WHERE NOT EXISTS (SELECT 1 FROM mail m WHERE m.id = r.id AND m.done = '{}')",
        {"{" + Ids + "}"}, [this, Alive](const std::vector<TPgLink::TResult>& Results) {
            if (Alive.expired())
                return;
            FChecking = false;
            if (Results.front().Status == TPgLink::TStatus::Ok)
                DropGone(Results.front());
            if (FCheckAll || !FToCheck.empty())
                Prune();
        });
    if (!Queued)
        FChecking = false;
}

// The rows of Gone (one id a row) leave memory and the limits.
void TPgStore::DropGone(const TPgLink::TResult& Result)
{
    std::set<TId> Gone;
    for (const auto& Row : Result.Rows)
        Gone.insert(std::stoll(*Row.at(0)));
    if (Gone.empty())
        return;
    for (auto It = FMailboxes.begin(); It != FMailboxes.end();) {
        TMailbox& Box = It->second;
        std::deque<TKept> Kept;
        for (TKept& K : Box.Notes)
            if (Gone.count(K.Row))
                Uncount(Box, K);
            else
                Kept.push_back(std::move(K));
        Box.Notes = std::move(Kept);
        It = Box.Notes.empty() ? FMailboxes.erase(It) : std::next(It);
    }
}
