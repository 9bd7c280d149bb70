/*
 * Holds accounts, roster and stored mail in memory, loaded by Open, and writes changes to
 * PostgreSQL in batches. A changing call alters the cache at once and adds statements to FBatch;
 * Commit sends the batch and Confirmed handles its answer. FCommitted numbers the batches sent and
 * FConfirmed those answered, and WhenDurable and FPending are measured against these two. Other
 * nodes are told by NOTIFY after a batch has committed, and what they changed comes in through
 * Refresh, notifications and Poll. The first failed batch puts the store into a failed state
 * through Fail.
 */
#include "TPgStore.h"

#include "TPgSchema.h"

#include <algorithm>
#include <string>

namespace {
using TStatus = TPgLink::TStatus;

std::string Number(std::int64_t Value) { return std::to_string(Value); }

// The first failed statement's message, or empty text.
std::string FirstError(const std::vector<TPgLink::TResult>& Results)
{
    // Statements are looked at in order, so with several failures the earliest is the one
    // reported.
    for (const TPgLink::TResult& R : Results)
        if (R.Status == TStatus::Failed)
            return R.Error + " (" + R.SqlState + ")";
    return {};
}
} // namespace

TPgStore::TPgStore(TPgLink& Link, std::string Node, std::size_t Quota)
    : FLink(Link), FLimits(Quota), FSessions(Link, std::move(Node))
{
    // Only set up here; Open starts the timer once the cache is loaded.
    FPoll.setInterval(PollEvery);
    QObject::connect(&FPoll, &QTimer::timeout, [this] { Poll(); });
}

void TPgStore::Poll()
{
    // Runs on the timer and after each reconnection. It repeats the reads that notifications
    // otherwise set off, because a NOTIFY sent while nobody was listening is not delivered later,
    // and an expiring lease sends none.
    if (!Available())
        return;
    Read({FWatched.begin(), FWatched.end()}, false, {});
    FSessions.ReadElsewhere();
    Sweep();
    FCheckAll = true;
    Prune();
}

void TPgStore::TakeSession(TId Account, std::function<void(TTake, const std::string&)> Done)
{
    if (!Available()) {
        Done(TTake::Failed, {});
        return;
    }
    // Sent tells whether the batch ahead of this take was queued. Commit passes false when it
    // could not send it, and the take then fails without touching the sessions table.
    auto Take = [this, Account, Done = std::move(Done)](bool Sent) {
        if (!Sent) {
            Done(TTake::Failed, {});
            return;
        }
        FSessions.Take(Account, [Done](TPgSessions::TTake Take, const std::string& Session) {
            Done(Take == TPgSessions::TTake::Taken ? TTake::Taken
                 : Take == TPgSessions::TTake::Full ? TTake::Full
                                                    : TTake::Failed,
                 Session);
        });
    };
    // The account may be new in the batch not yet sent: its row must be
    // written before the session's row names it, so the take follows that
    // batch on the link.
    if (FBatch.empty())
        Take(true);
    else
        FAfterCommit.push_back(std::move(Take));
}

TPgStore::~TPgStore() = default;

// Hooks up notifications, prepares the schema, loads the tables, then reads the sessions held
// elsewhere, each step started from the answer to the one before. Done gets true only at the end
// of that chain; a schema that is not Ready or a failed load gives false, with the reason in
// FError. If the store is destroyed meanwhile, Done is not called.
void TPgStore::Open(std::function<void(bool)> Done)
{
    FLink.Start();
    std::weak_ptr<int> Alive = FAlive;
    // Wake-ups come on the listener when there is one (a connection that
    // sends nothing else, so that the database has a moment between
    // commands to hand them over), otherwise on the link itself. The owner
    // may listen too: its callbacks are kept and called.
    TPgLink& Listener = FListener ? *FListener : FLink;
    Listener.Start();
    Listener.Listen(WakeChannel);
    Listener.Listen(TPgSessions::Channel);
    Listener.Listen(ReleaseChannel);
    Listener.OnNotify = [Alive, this, Previous = Listener.OnNotify](const std::string& Channel,
                                                                    const std::string& Payload) {
        // The earlier callback is called before the Alive test, so the owner goes on hearing
        // notifications after the store is gone. The store's own part waits for FOpen, since
        // before that the cache is not loaded.
        if (Previous)
            Previous(Channel, Payload);
        if (Alive.expired() || !FOpen)
            return;
        // A session notice with this instance's own name is passed over: ReadElsewhere leaves out
        // this instance's rows, so its answer could not change.
        if (Channel == WakeChannel)
            Woken(Payload);
        else if (Channel == ReleaseChannel)
            Release(Payload);
        else if (Channel == TPgSessions::Channel && Payload != FSessions.Instance())
            FSessions.ReadElsewhere();
    };
    if (FListener)
        // Wake-ups sent while the listener was down are lost: look.
        FListener->OnConnected = [Alive, this, Previous = FListener->OnConnected] {
            if (Previous)
                Previous();
            if (!Alive.expired() && FOpen)
                Poll();
        };
    FLink.OnConnected = [Alive, this, Previous = FLink.OnConnected] {
        if (Previous)
            Previous();
        if (Alive.expired() || !FOpen)
            return;
        // Deferred statements go out ahead of Poll, so its reads come behind them on the link. The
        // clear puts the moved-from vector back into a known empty state.
        if (!FDeferred.empty()) {
            FLink.Send(std::move(FDeferred));
            FDeferred.clear();
        }
        Poll();
    };
    TPgSchema::Prepare(FLink, [this, Alive, Done](TPgSchema::TOutcome Outcome, int, const QString& Error) {
        if (Alive.expired())
            return;
        // A database of a newer version ends here too, so this node does not open it.
        if (Outcome != TPgSchema::TOutcome::Ready) {
            FError = Error;
            Done(false);
            return;
        }
        // The four results are used by position in Load. The age of a message is worked out by the
        // database, so this machine's clock is not compared with the one that stamped it. Each
        // nextval gives the first id of a block, which makes two blocks per sequence.
        FLink.Send({{"SELECT id, name, fold, skeleton, hash FROM accounts ORDER BY id", {}},
                    {"SELECT account, grp, contact FROM roster ORDER BY id", {}},
                    {"SELECT id, recipient, sender, element, floor(extract(epoch FROM now() - kept))::bigint"
                     " FROM mail ORDER BY kept, id",
                     {}},
                    {"SELECT nextval($1::regclass), nextval($1::regclass), nextval($2::regclass),"
                     " nextval($2::regclass)",
                     {FAccountIds.Sequence, FMailIds.Sequence}}},
                   [this, Alive, Done](const std::vector<TPgLink::TResult>& Results) {
                       if (Alive.expired())
                           return;
                       const std::string Error = FirstError(Results);
                       if (!Error.empty()) {
                           FError = QString::fromStdString(Error);
                           Done(false);
                           return;
                       }
                       Load(Results);
                       // Tops up the mail ids before the first message needs one; account ids are
                       // topped up when Take is first called for them.
                       Refill(FMailIds);
                       FOpen = true;
                       FPoll.start();
                       // Done waits for this read, so that HeldElsewhere has something to answer
                       // from when the owner starts.
                       FSessions.ReadElsewhere([this, Alive, Done] {
                           if (!Alive.expired())
                               Done(true);
                       });
                   });
    });
}

// Fills the cache from Open's four results: accounts, roster, mail and id blocks, in that order.
// Changing the order of the statements there means changing the indexes here.
void TPgStore::Load(const std::vector<TPgLink::TResult>& Results)
{
    for (const auto& Row : Results[0].Rows)
        FAccounts.push_back(TAccount{std::stoll(*Row[0]), *Row[1], *Row[2], *Row[3], *Row[4]});
    for (const auto& Row : Results[1].Rows)
        FRoster.push_back(TEntry{std::stoll(*Row[0]), *Row[1], *Row[2]});
    // A row kept within the last RateWindow counts against its sender's
    // allowance for the rest of that window.
    const TClock::time_point Now = FClock();
    for (const auto& Row : Results[2].Rows) {
        const TId Id = std::stoll(*Row[0]);
        // Local numbers must rise in the order the mail was kept, while row ids of different nodes
        // interleave. Starting from 0, row ids 1025, 3 and 2049 get the numbers 1025, 1026 and
        // 2049; the row id is kept beside the number.
        FLastId = std::max(FLastId + 1, Id);
        TKept Kept{FLastId, Id, *Row[3], *Row[2]};
        const std::int64_t Age = std::stoll(*Row[4]);
        // Done before Kept is moved away below. Mail without a sender counts against nobody, and a
        // negative age, from a row stamped later than the database's present time, is left out.
        if (!Kept.From.empty() && Age >= 0 && Age < TStore::RateWindow.count())
            FLimits.Note(Kept.From, Now - std::chrono::seconds(Age), Kept.Element.size());
        Count(FMailboxes[*Row[1]], std::move(Kept));
    }
    const auto& Ids = Results[3].Rows.at(0);
    // Each spare is the first id of a block; Take adds the length when it starts on one.
    FAccountIds.Spare = {std::stoll(*Ids[0]), std::stoll(*Ids[1])};
    FMailIds.Spare = {std::stoll(*Ids[2]), std::stoll(*Ids[3])};
}

// The next id of Ids, asking for another block once the spare is taken.
TStoreBackend::TId TPgStore::Take(TIds& Ids)
{
    // Next and End bound a half-open range: a block starting at 2049 gives 2049 to 3072, with End
    // at 3073. When the range is used up and no spare is there, the result is NoId and the caller
    // must not write a row.
    if (Ids.Next == Ids.End) {
        if (Ids.Spare.empty())
            return NoId;
        Ids.Next = Ids.Spare.front();
        Ids.End = Ids.Next + TPgSchema::IdBlock;
        Ids.Spare.pop_front();
    }
    const TId Id = Ids.Next++;
    Refill(Ids);
    return Id;
}

// Asks for blocks of Ids up to SpareBlocks once fewer than half are left,
// one request at a time.
void TPgStore::Refill(TIds& Ids)
{
    // With SpareBlocks at 8, say, 3 spares left ask for 5 more, while 4 ask for none. Asking keeps
    // a second call from requesting the same shortfall again before the answer is in.
    if (Ids.Asking || Ids.Spare.size() >= SpareBlocks / 2)
        return;
    Ids.Asking = true;
    std::weak_ptr<int> Alive = FAlive;
    FLink.Send("SELECT nextval($1::regclass) FROM generate_series(1, $2::integer)",
               {Ids.Sequence, std::to_string(SpareBlocks - Ids.Spare.size())},
               [this, Alive, &Ids](const std::vector<TPgLink::TResult>& Results) {
                   if (Alive.expired())
                       return;
                   // Cleared after a failure as well, so that a later Take can ask again.
                   Ids.Asking = false;
                   if (Results.front().Status == TStatus::Ok)
                       for (const auto& Row : Results.front().Rows)
                           Ids.Spare.push_back(std::stoll(*Row.at(0)));
               });
}

void TPgStore::Fail(const QString& Reason)
{
    // Only the first failure counts: FError keeps its reason and FOnFailure hears of it once. The
    // flag is set before the callback, so a callback that leads back here returns at once.
    if (FFailed)
        return;
    FFailed = true;
    FError = Reason;
    if (FOnFailure)
        FOnFailure(Reason);
}

// Reads the cache, not the database. Visit must not add or remove entries, since FRoster is being
// walked.
bool TPgStore::Roster(const std::function<void(TId, const std::string&, const std::string&)>& Visit)
{
    for (const TEntry& E : FRoster)
        Visit(E.Account, E.Group, E.Contact);
    return true;
}

void TPgStore::RemoveAccount(TId Id, const std::string& Name)
{
    if (!Available())
        return;
    Touch(Id);
    std::erase_if(FAccounts, [&](const TAccount& A) { return A.Id == Id; });
    std::erase_if(FRoster, [&](const TEntry& E) { return E.Account == Id; });
    // The limits and the mail count are settled while the mailbox still exists, as both are worked
    // out from its contents.
    if (auto It = FMailboxes.find(Name); It != FMailboxes.end()) {
        FLimits.Drop(It->second);
        FCounts.Mail -= It->second.Notes.size();
        FMailboxes.erase(It);
    }
    // Mail is kept by name, not by account id, so it needs a DELETE of its own; roster and session
    // rows go with the account's row. It is sent even with no mailbox here, as another node may
    // have kept mail for the name.
    Add({"DELETE FROM mail WHERE recipient = $1", {Name}});
    Add({"DELETE FROM accounts WHERE id = $1", {Number(Id)}});
}

// Returns the id at once, before the database has seen the row. The account is therefore
// provisional until its batch is confirmed: if another node took a key first, Confirmed drops it
// from the cache and reports it through FOnAccountLost. NoId means nothing was added.
TStoreBackend::TId TPgStore::AddAccount(const TAccount& Account)
{
    const TId Id = Available() ? Take(FAccountIds) : NoId;
    if (Id == NoId)
        return NoId;
    // Any clash (the id, on a second run; a key another node took first)
    // does nothing; the check says which.
    Add({"INSERT INTO accounts (id, name, fold, skeleton, hash) VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
         {Number(Id), Account.Name, Account.Fold, Account.Skeleton, Account.Hash}});
    // The size before the push is the index the check will have: with five statements already
    // queued, the SELECT becomes number 5 counting from 0, and Confirmed looks for its answer at
    // that place.
    FWork.Checks.emplace_back(FBatch.size(), Id);
    FBatch.push_back({"SELECT count(*) FROM accounts WHERE id = $1", {Number(Id)}});
    Touch(Id);
    TAccount Kept = Account;
    Kept.Id = Id;
    FAccounts.push_back(std::move(Kept));
    return Id;
}

void TPgStore::SetHash(TId Account, const std::string& Hash)
{
    if (!Available())
        return;
    Touch(Account);
    // The new hash is in force here before the commit. An account the cache does not hold still
    // gets its UPDATE.
    for (TAccount& A : FAccounts)
        if (A.Id == Account)
            A.Hash = Hash;
    Add({"UPDATE accounts SET hash = $2 WHERE id = $1", {Number(Account), Hash}});
}

void TPgStore::AddEntry(TId Account, const std::string& Group, const std::string& Contact)
{
    if (!Available())
        return;
    Touch(Account);
    FRoster.push_back(TEntry{Account, Group, Contact});
    // Only where the account is there (another node may have removed it, or
    // taken its name first); its row is locked so it cannot go meanwhile.
    Add({"INSERT INTO roster (account, grp, contact)"
         " SELECT id, $2, $3 FROM accounts WHERE id = $1::bigint FOR KEY SHARE ON CONFLICT DO NOTHING",
         {Number(Account), Group, Contact}});
}

// True means the batch was queued, not that it is durable; WhenDurable tells that. With nothing to
// send, it reports only whether the store has failed.
bool TPgStore::Commit()
{
    if (FBatch.empty())
        return !FFailed;
    std::vector<std::function<void(bool Sent)>> After;
    // Swapped out first, so that a callback adding another one puts it in the list for the next
    // batch and does not disturb the loops below.
    After.swap(FAfterCommit);
    if (!Usable()) {
        FBatch.clear();
        for (auto& A : After)
            A(false);
        return false;
    }
    ++FCommitted;
    std::weak_ptr<int> Alive = FAlive;
    const bool Queued =
        FLink.Send(std::move(FBatch), [this, Alive, Work = std::move(FWork),
                                       Start = std::chrono::steady_clock::now()](const auto& Results) {
            if (Alive.expired())
                return;
            FCounts.CommitSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
            Confirmed(Results, Work);
        });
    FBatch.clear();
    FWork = {};
    if (!Queued) {
        // Taken back because no answer will come for this number, and WhenDurable would otherwise
        // wait for it.
        --FCommitted;
        Fail("too many changes wait for the database");
    } else {
        ++FCounts.Commits;
    }
    // Called after the Send, so that what they send, such as a session row, lies behind this batch
    // on the link.
    for (auto& A : After)
        A(Queued);
    return Queued;
}

void TPgStore::Confirmed(const std::vector<TPgLink::TResult>& Results, const TBatchWork& Work)
{
    // Relies on batches being answered in the order they were sent: the one now answered is the
    // next after FConfirmed.
    const std::uint64_t Number = FConfirmed + 1;
    const std::string Error = FirstError(Results);
    if (!Error.empty())
        Fail(QString::fromStdString(Error));
    for (TId Row : Work.Inserted)
        if (auto It = FInserting.find(Row); It != FInserting.end()) {
            // FInsertingIds is keyed by the value stored in FInserting, so it is cleared while the
            // iterator is still valid.
            FInsertingIds.erase(It->second);
            FInserting.erase(It);
        }
    for (TId Row : Work.Removed)
        FRemoving.erase(Row);
    // An account changed again in a later batch carries a higher number and stays: one marked 6
    // outlives the answer to batch 4, and Refresh goes on leaving it alone until 6 is answered.
    std::erase_if(FPending, [&](const auto& P) { return P.second <= Number; });
    // Accounts whose name another node took first: forgotten, and said,
    // before anyone hears that this batch is durable.
    if (Error.empty())
        for (const auto& [Index, Id] : Work.Checks) {
            const TPgLink::TResult& R = Results.at(Index);
            // Only a count of exactly "0" means the insert did nothing because of a clash.
            if (R.Rows.empty() || !R.Rows[0].at(0) || *R.Rows[0][0] != "0")
                continue;
            auto It = std::find_if(FAccounts.begin(), FAccounts.end(), [&](const TAccount& A) { return A.Id == Id; });
            if (It == FAccounts.end())
                continue; // removed here meanwhile
            // A copy, because Forget erases the element It points to and the callback still needs
            // the account.
            const TAccount Lost = *It;
            Forget(Id);
            if (FOnAccountLost)
                FOnAccountLost(Lost);
        }
    // The wake-ups and releases, after the commit and apart from it.
    std::vector<TPgLink::TStatement> Wake;
    // Builds one notice per user, however many messages the batch held for them, with the
    // account's id as payload; the work lists name users, so the id is looked up in the cache.
    // After an error none is built, as there is no commit to tell of.
    const auto Notify = [&](const char* Channel, const std::vector<std::string>& Users) {
        std::set<std::string> Said;
        for (const std::string& User : Users) {
            if (!Error.empty() || !Said.insert(User).second)
                continue;
            std::string Payload;
            for (const TAccount& A : FAccounts)
                if (A.Name == User)
                    Payload = std::to_string(A.Id);
            Wake.push_back({"SELECT pg_notify($1, $2)", {Channel, Payload}});
        }
    };
    Notify(WakeChannel, Work.Recipients);
    Notify(ReleaseChannel, Work.Released);
    if (!Wake.empty())
        FLink.Send(std::move(Wake));
    // Raised before the waiting callbacks run, so that one of them calling WhenDurable again is
    // measured against the new count.
    ++FConfirmed;
    // Numbers rise along the queue, so the front decides: with 3, 3, 4 waiting and FConfirmed at
    // 3, two run and one stays. Each is taken off before it is called, since it may add to the
    // queue.
    while (!FWaiting.empty() && FWaiting.front().first <= FConfirmed) {
        std::function<void()> Durable = std::move(FWaiting.front().second);
        FWaiting.pop_front();
        Durable();
    }
}

// Clears the cache only. Unlike RemoveAccount it writes nothing to the database and leaves the
// mailbox alone.
void TPgStore::Forget(TId Account)
{
    std::erase_if(FAccounts, [&](const TAccount& A) { return A.Id == Account; });
    std::erase_if(FRoster, [&](const TEntry& E) { return E.Account == Account; });
    FPending.erase(Account);
}

// Covers the batches sent so far, not changes still in FBatch, so Commit comes first. With
// FCommitted at 5 and FConfirmed at 3, the callback runs when batch 5 is answered; with both equal
// it runs before this returns.
void TPgStore::WhenDurable(std::function<void()> Durable)
{
    if (FConfirmed == FCommitted)
        Durable();
    else
        FWaiting.emplace_back(FCommitted, std::move(Durable));
}

// Brings the cache up to date for one folded key and a set of look-alike keys, so that names made
// or removed by other nodes are seen here. Done gets what the database returned, including
// accounts the cache passed over as pending, or false and no data when the read failed or could
// not be queued.
void TPgStore::Refresh(const std::string& Fold, const std::vector<std::string>& Looks, TRefreshed Done)
{
    if (!Available()) {
        Done(false, std::nullopt);
        return;
    }
    const std::string Keys = TPgLink::ArrayOf(Looks);
    const char* Which = "(fold = $1 OR skeleton = ANY ($2::text[]))";
    std::weak_ptr<int> Alive = FAlive;
    const bool Queued = FLink.Send(
        {{std::string("SELECT id, name, fold, skeleton, hash FROM accounts WHERE ") + Which + " ORDER BY id",
          {Fold, Keys}},
         {std::string("SELECT account, grp, contact FROM roster WHERE account IN (SELECT id FROM accounts WHERE ") +
              Which + ") ORDER BY id",
          {Fold, Keys}}},
        [this, Alive, Fold, Looks, Done](const std::vector<TPgLink::TResult>& Results) {
            if (Alive.expired())
                return;
            if (!FirstError(Results).empty() || !Usable()) {
                Done(false, std::nullopt);
                return;
            }
            TFound Found;
            for (const auto& Row : Results[0].Rows)
                Found.Accounts.push_back(TAccount{std::stoll(*Row[0]), *Row[1], *Row[2], *Row[3], *Row[4]});
            for (const auto& Row : Results[1].Rows)
                Found.Roster.push_back(TEntry{std::stoll(*Row[0]), *Row[1], *Row[2]});
            // The same condition as Which, applied to the cache. The two must stay in step: a
            // cached account that matched here but not in the query would look removed and be
            // forgotten.
            const auto Matches = [&](const TAccount& A) {
                return A.Fold == Fold || std::find(Looks.begin(), Looks.end(), A.Skeleton) != Looks.end();
            };
            const auto IsFound = [&](TId Id) {
                return std::any_of(Found.Accounts.begin(), Found.Accounts.end(),
                                   [&](const TAccount& A) { return A.Id == Id; });
            };
            // The cache takes what was read, but for accounts this node's
            // unconfirmed batches change: the database has not seen those.
            std::vector<TId> Gone;
            // Collected first and forgotten afterwards, because Forget erases from the vector
            // walked here.
            for (const TAccount& A : FAccounts)
                if (Matches(A) && !FPending.count(A.Id) && !IsFound(A.Id))
                    Gone.push_back(A.Id);
            for (TId Id : Gone)
                Forget(Id);
            for (const TAccount& A : Found.Accounts) {
                // Its cached state is newer than what was read, so neither the account nor its
                // roster entries are taken over.
                if (FPending.count(A.Id))
                    continue;
                auto It = std::find_if(FAccounts.begin(), FAccounts.end(), [&](const TAccount& B) { return B.Id == A.Id; });
                if (It == FAccounts.end()) {
                    FAccounts.push_back(A);
                    for (const TEntry& E : Found.Roster)
                        if (E.Account == A.Id)
                            FRoster.push_back(E);
                    continue;
                }
                *It = A;
                // Entries are only ever added: the cache takes the ones it lacks.
                for (const TEntry& E : Found.Roster)
                    if (E.Account == A.Id &&
                        std::none_of(FRoster.begin(), FRoster.end(), [&](const TEntry& Held) {
                            return Held.Account == E.Account && Held.Group == E.Group && Held.Contact == E.Contact;
                        }))
                        FRoster.push_back(E);
            }
            // Called after the cache is updated, so the caller may consult either the cache or
            // Found.
            Done(true, std::move(Found));
        });
    if (!Queued)
        Done(false, std::nullopt);
}
