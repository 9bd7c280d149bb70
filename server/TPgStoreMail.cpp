// TPgStore's kept mail and its limits, counted as TStore counts them.
#include "TPgStore.h"

#include <string>

TStoreBackend::TRoom TPgStore::Room(const std::string& User, std::size_t Bytes, const std::string& From) const
{
    const auto Within = [](std::size_t Counted, std::size_t More, std::size_t Limit) {
        return Counted <= Limit && More <= Limit - Counted;
    };
    auto It = FMailboxes.find(User);
    const TMailbox* Box = It == FMailboxes.end() ? nullptr : &It->second;
    if (!Within(Box ? Box->Notes.size() : 0, 1, TStore::MaxStoredNotes) ||
        !Within(Box ? Box->Bytes : 0, Bytes, TStore::MaxStoredBytes))
        return TRoom::MailboxFull;
    if (!From.empty()) {
        TShare Share;
        if (Box) {
            auto Mine = Box->BySender.find(From);
            if (Mine != Box->BySender.end())
                Share = Mine->second;
        }
        if (!Within(Share.Notes, 1, TStore::MaxNotesPerSender) ||
            !Within(Share.Bytes, Bytes, TStore::MaxBytesPerSender))
            return TRoom::ShareSpent;
        const TRate* Rate = RateOf(From);
        if (Rate && (!Within(Rate->Sent.size(), 1, TStore::MaxNotesPerSenderHour) ||
                     !Within(Rate->Bytes, Bytes, TStore::MaxBytesPerSenderHour)))
            return TRoom::HourSpent;
    }
    if (!Within(FKeptBytes, Bytes, FQuota))
        return TRoom::StoreFull;
    return TRoom::Room;
}

TStoreBackend::TId TPgStore::Enqueue(const std::string& User, std::string Element, const std::string& From)
{
    if (!Usable() || Room(User, Element.size(), From) != TRoom::Room)
        return NoId;
    const TId Row = Take(FMailIds);
    if (Row == NoId)
        return NoId;
    Add({"INSERT INTO mail (id, recipient, sender, element, bytes) VALUES ($1, $2, $3, $4, $5)"
         " ON CONFLICT (id) DO NOTHING",
         {std::to_string(Row), User, From, Element, std::to_string(Element.size())}});
    FInserting.insert(Row);
    FBatchInserted.push_back(Row);
    FBatchRecipients.push_back(User);
    if (!From.empty())
        Note(From, FClock(), Element.size());
    FLastId = std::max(FLastId + 1, Row);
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
    TId Below = FLastId;
    for (const auto& [User, Box] : FMailboxes)
        for (const TKept& K : Box.Notes)
            if (FInserting.count(K.Row))
                Below = std::min(Below, K.Id - 1);
    return Below;
}

void TPgStore::Remove(const std::string& User, TId UpTo)
{
    auto It = FMailboxes.find(User);
    if (It == FMailboxes.end() || It->second.Notes.front().Id > UpTo || !Usable())
        return;
    TMailbox& Box = It->second;
    std::string Ids = "{";
    while (!Box.Notes.empty() && Box.Notes.front().Id <= UpTo) {
        const TKept& Kept = Box.Notes.front();
        Ids += (Ids.size() > 1 ? "," : "") + std::to_string(Kept.Row);
        FRemoving.insert(Kept.Row);
        FBatchRemoved.push_back(Kept.Row);
        const std::size_t Bytes = Kept.Element.size();
        Box.Bytes -= Bytes;
        FKeptBytes -= Bytes;
        auto Share = Kept.From.empty() ? Box.BySender.end() : Box.BySender.find(Kept.From);
        if (Share != Box.BySender.end()) {
            Share->second.Bytes -= Bytes;
            if (--Share->second.Notes == 0)
                Box.BySender.erase(Share);
        }
        Box.Notes.pop_front();
    }
    Add({"DELETE FROM mail WHERE recipient = $1 AND id = ANY ($2::bigint[])", {User, Ids + "}"}});
    if (Box.Notes.empty())
        FMailboxes.erase(It);
}

void TPgStore::Count(TMailbox& Box, TKept Kept)
{
    const std::size_t Bytes = Kept.Element.size();
    Box.Bytes += Bytes;
    FKeptBytes += Bytes;
    if (!Kept.From.empty()) {
        TShare& Share = Box.BySender[Kept.From];
        ++Share.Notes;
        Share.Bytes += Bytes;
    }
    Box.Notes.push_back(std::move(Kept));
}

void TPgStore::Note(const std::string& From, TClock::time_point At, std::size_t Bytes)
{
    TRate& Rate = FRates[From];
    Rate.Sent.push_back(TSent{At, Bytes});
    Rate.Bytes += Bytes;
}

const TPgStore::TRate* TPgStore::RateOf(const std::string& From) const
{
    auto It = FRates.find(From);
    if (It == FRates.end())
        return nullptr;
    TRate& Rate = It->second;
    const TClock::time_point Now = FClock();
    while (!Rate.Sent.empty() && Now - Rate.Sent.front().At >= TStore::RateWindow) {
        Rate.Bytes -= Rate.Sent.front().Bytes;
        Rate.Sent.pop_front();
    }
    if (Rate.Sent.empty()) {
        FRates.erase(It);
        return nullptr;
    }
    return &Rate;
}
