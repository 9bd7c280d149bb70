/*
 * Decides whether one more message may be kept, and holds the counts this rests on. Room only
 * answers; the counts change through Tally, for a mailbox, its senders' shares and the whole
 * store, and through Note and Unnote, for what a sender sent lately. RateOf drops the records that
 * have grown too old as it is asked.
 */
#include "TKeptLimits.h"

#include "TStore.h"

TKeptLimits::TRoom TKeptLimits::Room(const TBox* Box, std::size_t Bytes, const std::string& From, bool Hourly) const
{
    // Within a limit when what is counted, plus this message, stays at or
    // below it (a database from an earlier build may hold more than a limit).
    const auto Within = [](std::size_t Counted, std::size_t More, std::size_t Limit) {
        // The first test keeps the unsigned subtraction from wrapping. With a limit of 100 and 90
        // counted, 10 more fit and 11 do not; with 120 counted nothing fits.
        return Counted <= Limit && More <= Limit - Counted;
    };
    // No box counts as an empty one, yet a message larger than the byte limit is refused even
    // there.
    if (!Within(Box ? Box->Count : 0, 1, TStore::MaxStoredNotes) ||
        !Within(Box ? Box->Bytes : 0, Bytes, TStore::MaxStoredBytes))
        return TRoom::MailboxFull;
    // A message without a sender skips the share and hourly limits, but not those of the mailbox
    // and the store.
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
        const TRate* Rate = Hourly ? RateOf(From) : nullptr;
        if (Rate && (!Within(Rate->Sent.size(), 1, TStore::MaxNotesPerSenderHour) ||
                     !Within(Rate->Bytes, Bytes, TStore::MaxBytesPerSenderHour)))
            return TRoom::HourSpent;
    }
    if (!Within(FKeptBytes, Bytes, FQuota))
        return TRoom::StoreFull;
    return TRoom::Room;
}

void TKeptLimits::Tally(TBox& Box, std::size_t Bytes, const std::string& From, int Sign)
{
    // The counts are unsigned, so a removal must give the same Bytes and From as its addition, or
    // they wrap.
    const auto Add = [Sign](std::size_t& To, std::size_t N) { To = Sign > 0 ? To + N : To - N; };
    Add(Box.Count, 1);
    Add(Box.Bytes, Bytes);
    Add(FKeptBytes, Bytes);
    if (From.empty())
        return;
    TShare& Share = Box.BySender[From];
    Add(Share.Notes, 1);
    Add(Share.Bytes, Bytes);
    if (Share.Notes == 0)
        Box.BySender.erase(From);
}

void TKeptLimits::Note(const std::string& From, TClock::time_point At, std::size_t Bytes)
{
    TRate& Rate = FRates[From];
    Rate.Sent.push_back(TSent{At, Bytes});
    Rate.Bytes += Bytes;
}

void TKeptLimits::Unnote(const std::string& From, TClock::time_point At)
{
    auto It = FRates.find(From);
    // Only the newest record can be taken back, and only when its time matches, so several are
    // undone newest first.
    if (It == FRates.end() || It->second.Sent.empty() || It->second.Sent.back().At != At)
        return;
    It->second.Bytes -= It->second.Sent.back().Bytes;
    It->second.Sent.pop_back();
    if (It->second.Sent.empty())
        FRates.erase(It);
}

const TKeptLimits::TRate* TKeptLimits::RateOf(const std::string& From) const
{
    auto It = FRates.find(From);
    if (It == FRates.end())
        return nullptr;
    TRate& Rate = It->second;
    const TClock::time_point Now = FClock();
    // Records stand in the order they were noted, so the loop stops at the first one still inside
    // the window; one exactly RateWindow old no longer counts.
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
