/*
 * Decides from token buckets, three per address key, whether a connection, a login or an account
 * creation may go ahead. The Admit methods go through Take, which finds or makes the entry, works
 * out the refilled level and spends a token; the Wait methods go through Peek, which does the same
 * sum and changes nothing. No timer refills the buckets: Level derives the tokens from the time
 * since the last one was taken. The entries are shared by all kinds, and adding new ones is what
 * sets off the pruning.
 */
#include "TAddressLimits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
// The 16 bytes of an IPv6 address, or the 4 of an IPv4 one; false for none.
bool Parse(std::string_view Address, unsigned char (&Bytes)[16], bool& V4)
{
    // inet_pton needs a terminated string, which a string_view does not promise; the zeroed buffer
    // and the size check leave at least one zero byte at the end.
    char Text[INET6_ADDRSTRLEN + 1] = {};
    if (Address.empty() || Address.size() >= sizeof Text)
        return false;
    std::memcpy(Text, Address.data(), Address.size());
    if (::inet_pton(AF_INET, Text, Bytes) == 1) {
        V4 = true;
        return true;
    }
    if (::inet_pton(AF_INET6, Text, Bytes) != 1)
        return false;
    // The prefix of an IPv4-mapped address. Moving the last four bytes to the front gives both
    // spellings of an address the same key.
    static constexpr unsigned char Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    V4 = std::memcmp(Bytes, Mapped, sizeof Mapped) == 0;
    if (V4)
        std::memmove(Bytes, Bytes + 12, 4);
    return true;
}
} // namespace

TAddressLimits::TAddressLimits() : FOptions() {}

std::string TAddressLimits::KeyOf(std::string_view Address)
{
    unsigned char Bytes[16] = {};
    bool V4 = false;
    if (!Parse(Address, Bytes, V4))
        return {};
    char Text[INET6_ADDRSTRLEN + 4] = {};
    if (V4) {
        ::inet_ntop(AF_INET, Bytes, Text, sizeof Text);
        return Text;
    }
    // Clearing the lower 64 bits gives all hosts of one /64 the same key.
    std::memset(Bytes + 8, 0, 8);
    ::inet_ntop(AF_INET6, Bytes, Text, sizeof Text);
    return std::string(Text) + "/64";
}

bool TAddressLimits::IsLoopback(std::string_view Address)
{
    unsigned char Bytes[16] = {};
    bool V4 = false;
    if (!Parse(Address, Bytes, V4))
        return false;
    if (V4)
        return Bytes[0] == 127;
    static constexpr unsigned char One[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(Bytes, One, 16) == 0;
}

bool TAddressLimits::Exempt(std::string_view Address) const
{
    return !FOptions.LimitLoopback && IsLoopback(Address);
}

// Tokens per second, whatever unit the option has: 30 logins a minute give 0.5, and 5 creations an
// hour give one token every 720 s.
double TAddressLimits::RateOf(TKind Kind) const
{
    switch (Kind) {
    case TKind::Connections:
        return FOptions.ConnectionsPerSecond;
    case TKind::Logins:
        return FOptions.LoginsPerMinute / 60;
    case TKind::Creations:
        return FOptions.CreationsPerHour / 3600;
    }
    return 0;
}

double TAddressLimits::BurstOf(TKind Kind) const
{
    switch (Kind) {
    case TKind::Connections:
        return FOptions.ConnectionBurst;
    case TKind::Logins:
        return FOptions.LoginBurst;
    case TKind::Creations:
        return FOptions.CreationBurst;
    }
    return 0;
}

// The tokens at Now, computed without storing them: 0.5 tokens left 20 s ago at 0.5 a second are
// 10.5 now, and never more than Burst.
double TAddressLimits::Level(const TBucket& Bucket, double PerSecond, double Burst, TClock::time_point Now)
{
    if (Bucket.Tokens < 0)
        return Burst;
    const double Seconds = std::chrono::duration<double>(Now - Bucket.Last).count();
    // A Now earlier than Last adds nothing, rather than taking tokens away.
    return std::min(Burst, Bucket.Tokens + std::max(0.0, Seconds) * PerSecond);
}

TAddressLimits::TEntry& TAddressLimits::EntryOf(const std::string& Key, TClock::time_point Now)
{
    auto It = FEntries.find(Key);
    if (It != FEntries.end())
        return It->second;
    // Pruning comes before the insertion: the new entry has only full buckets, so a prune after it
    // would drop it at once.
    if (++FAddedSincePrune >= PruneEvery) {
        FAddedSincePrune = 0;
        Prune(Now);
    }
    return FEntries[Key];
}

void TAddressLimits::Prune(TClock::time_point Now)
{
    // An entry with all three buckets full answers just as a new one would, so dropping it loses
    // nothing.
    std::erase_if(FEntries, [&](const auto& Item) {
        const TEntry& E = Item.second;
        return Level(E.Connections, RateOf(TKind::Connections), BurstOf(TKind::Connections), Now) >=
                   BurstOf(TKind::Connections) &&
               Level(E.Logins, RateOf(TKind::Logins), BurstOf(TKind::Logins), Now) >= BurstOf(TKind::Logins) &&
               Level(E.Creations, RateOf(TKind::Creations), BurstOf(TKind::Creations), Now) >=
                   BurstOf(TKind::Creations);
    });
}

std::chrono::seconds TAddressLimits::Take(std::string_view Address, TKind Kind, TClock::time_point Now)
{
    if (Exempt(Address))
        return std::chrono::seconds(0);
    TBucket& B = BucketOf(EntryOf(KeyOf(Address), Now), Kind);
    const double Rate = RateOf(Kind);
    const double Tokens = Level(B, Rate, BurstOf(Kind), Now);
    if (Tokens >= 1) {
        // Stored only when a token is taken. A refusal leaves the bucket as it was, so repeated
        // tries do not lengthen the wait.
        B.Tokens = Tokens - 1;
        B.Last = Now;
        return std::chrono::seconds(0);
    }
    // With 0.25 tokens at 0.5 a second the wait is 0.75 / 0.5 = 1.5 s, rounded up to 2. A rate of
    // zero never refills, so it answers 365 days. The minimum of 1 keeps a refusal apart from
    // zero, which means admitted.
    const double Wait = Rate > 0 ? (1 - Tokens) / Rate : 365.0 * 24 * 3600;
    return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(std::ceil(Wait))));
}

TAddressLimits::TVerdict TAddressLimits::AdmitConnection(std::string_view Address, std::size_t Open,
                                                         std::size_t Waiting, TClock::time_point Now)
{
    if (Exempt(Address))
        return TVerdict::Admitted;
    // The counts are checked before the bucket, so a connection refused for them costs no token.
    if (Open >= FOptions.MaxOpen)
        return TVerdict::TooManyOpen;
    if (Waiting >= FOptions.MaxWaiting)
        return TVerdict::TooManyWaiting;
    return Take(Address, TKind::Connections, Now).count() == 0 ? TVerdict::Admitted : TVerdict::TooFast;
}

std::chrono::seconds TAddressLimits::AdmitLogin(std::string_view Address, TClock::time_point Now)
{
    return Take(Address, TKind::Logins, Now);
}

std::chrono::seconds TAddressLimits::AdmitCreation(std::string_view Address, TClock::time_point Now)
{
    return Take(Address, TKind::Creations, Now);
}

const TAddressLimits::TBucket& TAddressLimits::BucketOf(const TEntry& Entry, TKind Kind)
{
    return Kind == TKind::Connections ? Entry.Connections : Kind == TKind::Logins ? Entry.Logins : Entry.Creations;
}

TAddressLimits::TBucket& TAddressLimits::BucketOf(TEntry& Entry, TKind Kind)
{
    return Kind == TKind::Connections ? Entry.Connections : Kind == TKind::Logins ? Entry.Logins : Entry.Creations;
}

std::chrono::seconds TAddressLimits::Peek(std::string_view Address, TKind Kind, TClock::time_point Now) const
{
    if (Exempt(Address))
        return std::chrono::seconds(0);
    // Looks up with find rather than EntryOf, so that asking adds no entry. An address without one
    // has spent nothing and need not wait.
    auto It = FEntries.find(KeyOf(Address));
    if (It == FEntries.end())
        return std::chrono::seconds(0);
    const double Rate = RateOf(Kind);
    const double Tokens = Level(BucketOf(It->second, Kind), Rate, BurstOf(Kind), Now);
    if (Tokens >= 1)
        return std::chrono::seconds(0);
    const double Wait = Rate > 0 ? (1 - Tokens) / Rate : 365.0 * 24 * 3600;
    return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(std::ceil(Wait))));
}

std::chrono::seconds TAddressLimits::LoginWait(std::string_view Address, TClock::time_point Now) const
{
    return Peek(Address, TKind::Logins, Now);
}

std::chrono::seconds TAddressLimits::CreationWait(std::string_view Address, TClock::time_point Now) const
{
    return Peek(Address, TKind::Creations, Now);
}

std::string TAddressLimits::TooManyLoginsReason(std::chrono::seconds Wait)
{
    return "Too many logins from this address: try again in " + std::to_string(Wait.count()) + " s.";
}

std::string TAddressLimits::TooManyCreationsReason(std::chrono::seconds Wait)
{
    return "Too many new accounts from this address: try again in " + std::to_string(Wait.count()) + " s.";
}
