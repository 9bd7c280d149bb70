// TPgStore's kept mail; its limits are TKeptLimits'.
#include "TPgStore.h"

#include <string>

TStoreBackend::TRoom TPgStore::Room(const std::string& User, std::size_t Bytes, const std::string& From) const
{
    auto It = FMailboxes.find(User);
    // Mail in transit to a live session elsewhere is not the allowance's.
    return FLimits.Room(It == FMailboxes.end() ? nullptr : &It->second, Bytes, From, !HeldElsewhere(User));
}

TStoreBackend::TId TPgStore::Enqueue(const std::string& User, std::string Element, const std::string& From)
{
    if (!Available() || Room(User, Element.size(), From) != TRoom::Room)
        return NoId;
    const TId Row = Take(FMailIds);
    if (Row == NoId)
        return NoId;
    Add({"INSERT INTO mail (id, recipient, sender, element, bytes) VALUES ($1, $2, $3, $4, $5)"
         " ON CONFLICT (id) DO NOTHING",
         {std::to_string(Row), User, From, Element, std::to_string(Element.size())}});
    FWork.Inserted.push_back(Row);
    FWork.Recipients.push_back(User);
    if (!From.empty() && !HeldElsewhere(User))
        FLimits.Note(From, FClock(), Element.size());
    FLastId = std::max(FLastId + 1, Row);
    FInserting.emplace(Row, FLastId);
    ++FCounts.Kept;
    FInsertingIds.insert(FLastId);
    Count(FMailboxes[User], TKept{FLastId, Row, std::move(Element), From});
    return FLastId;
}

void TPgStore::Peek(const std::string& User, TId After, std::size_t MaxBytes, std::vector<TMail>& Out) const
{
    auto It = FMailboxes.find(User);
    if (It == FMailboxes.end())
        return;
    std::size_t Bytes = 0;
    bool First = true;
    for (const TKept& Kept : It->second.Notes) {
        if (Kept.Id <= After)
            continue;
        if (!First && Bytes >= MaxBytes)
            break;
        First = false;
        Bytes += Kept.Element.size();
        Out.push_back(TMail{Kept.Id, Kept.Element});
    }
}

TStoreBackend::TId TPgStore::Newest(const std::string& User) const
{
    auto It = FMailboxes.find(User);
    return It == FMailboxes.end() || It->second.Notes.empty() ? NoId : It->second.Notes.back().Id;
}

TStoreBackend::TId TPgStore::Committed() const
{
    // Every id below the first one a batch not yet confirmed inserts.
    return FInsertingIds.empty() ? FLastId : std::min(FLastId, *FInsertingIds.begin() - 1);
}

TStoreBackend::TId TPgStore::Committed(const std::string& User) const
{
    const auto It = FMailboxes.find(User);
    if (It == FMailboxes.end() || FInserting.empty())
        return FLastId;
    for (const TKept& K : It->second.Notes) // in the order of their ids
        if (FInserting.count(K.Row))
            return K.Id - 1;
    return FLastId;
}

void TPgStore::Remove(const std::string& User, TId UpTo)
{
    auto It = FMailboxes.find(User);
    if (It == FMailboxes.end() || It->second.Notes.front().Id > UpTo || !Usable())
        return;
    const bool Now = Available();
    TMailbox& Box = It->second;
    std::string Ids = "{";
    while (!Box.Notes.empty() && Box.Notes.front().Id <= UpTo) {
        const TKept& Kept = Box.Notes.front();
        Ids += (Ids.size() > 1 ? "," : "") + std::to_string(Kept.Row);
        if (Now) {
            FRemoving.insert(Kept.Row);
            FWork.Removed.push_back(Kept.Row);
        }
        Uncount(Box, Kept);
        Box.Notes.pop_front();
    }
    if (Box.Notes.empty())
        FMailboxes.erase(It);
    if (Now)
        FWork.Released.push_back(User);
    RemoveRows(User, Ids + "}", Now);
}

// This instance has written the rows Ids of User: it is added to their done,
// and those no live session outside done still waits for are deleted. Both
// statements find their work done when run again. Change: into the current
// batch; otherwise kept for the link's return.
void TPgStore::RemoveRows(const std::string& User, const std::string& Ids, bool Change)
{
    std::vector<TPgLink::TStatement> Statements = {
        {"UPDATE mail SET done = array_append(done, $3::text)"
         " WHERE recipient = $1 AND id = ANY ($2::bigint[]) AND NOT ($3::text = ANY (done))",
         {User, Ids, FSessions.Instance()}},
        {"DELETE FROM mail m WHERE m.recipient = $1 AND m.id = ANY ($2::bigint[]) AND NOT EXISTS ("
         "SELECT 1 FROM sessions s JOIN accounts a ON a.id = s.account WHERE a.name = m.recipient"
         " AND s.lease_expiry > now() AND NOT (s.node = ANY (m.done)))",
         {User, Ids}},
    };
    for (TPgLink::TStatement& S : Statements)
        if (Change)
            Add(std::move(S));
        else
            FDeferred.push_back(std::move(S));
}

// Takes Kept out of the counts; the caller takes it out of Box.Notes.
void TPgStore::Uncount(TMailbox& Box, const TKept& Kept)
{
    FLimits.Tally(Box, Kept.Element.size(), Kept.From, -1);
    --FCounts.Mail;
}

void TPgStore::Count(TMailbox& Box, TKept Kept)
{
    FLimits.Tally(Box, Kept.Element.size(), Kept.From, +1);
    ++FCounts.Mail;
    Box.Notes.push_back(std::move(Kept));
}
