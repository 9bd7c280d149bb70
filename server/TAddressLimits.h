// TAddressLimits: the limits per source address, checked before a connection
// is taken and before any password is hashed, so that one address (a
// reconnect storm, a hostile host) cannot take the places of connections
// waiting for login, or the password pool, from everyone else.
//
// An address is an IPv4 address, or an IPv6 address by its /64 prefix (one
// host's usual share); an IPv4-mapped IPv6 address is its IPv4 address.
// Loopback addresses (127.0.0.0/8, ::1) are exempt unless LimitLoopback is
// set: they are this machine's own users, the local try-out and the
// benchmarks.
//
// Per address, by default, sized so that an office behind one NAT address
// fits:
//   MaxOpen connections open at once, MaxWaiting of them waiting for their
//   login; a new connection beyond either is closed at once;
//   new connections: a token bucket of ConnectionsPerSecond, burst
//   ConnectionBurst; a connection without a token is closed at once;
//   logins: LoginsPerMinute, burst LoginBurst, counted as each login is read;
//   beyond it the login is refused, "Too many logins from this address: try
//   again in N s.";
//   account creations (registration open): CreationsPerHour, burst
//   CreationBurst; beyond it the login is refused.
//
// Owned by TVoxlinServer, used by it at accept and by TDirectory at login, on
// the event loop's thread only. It keeps one entry per address with a bucket
// not full; entries whose buckets are full again are dropped as others are
// added (every PruneEvery new entries), so that what it holds follows the
// addresses active lately.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

class TAddressLimits {
public:
    using TClock = std::chrono::steady_clock;

    static constexpr std::size_t MaxOpen = 256;
    static constexpr std::size_t MaxWaiting = 32;
    static constexpr double ConnectionsPerSecond = 20;
    static constexpr double ConnectionBurst = 50;
    static constexpr double LoginsPerMinute = 30;
    static constexpr double LoginBurst = 30;
    static constexpr double CreationsPerHour = 5;
    static constexpr double CreationBurst = 5;
    static constexpr std::size_t PruneEvery = 1024;

    struct TOptions {
        std::size_t MaxOpen = TAddressLimits::MaxOpen;
        std::size_t MaxWaiting = TAddressLimits::MaxWaiting;
        double ConnectionsPerSecond = TAddressLimits::ConnectionsPerSecond;
        double ConnectionBurst = TAddressLimits::ConnectionBurst;
        double LoginsPerMinute = TAddressLimits::LoginsPerMinute;
        double LoginBurst = TAddressLimits::LoginBurst;
        double CreationsPerHour = TAddressLimits::CreationsPerHour;
        double CreationBurst = TAddressLimits::CreationBurst;
        bool LimitLoopback = false;
    };

    enum class TVerdict {
        Admitted,
        TooManyOpen,    // MaxOpen of its connections are open
        TooManyWaiting, // MaxWaiting of its connections wait for their login
        TooFast,        // no token for a new connection
    };

    TAddressLimits();
    explicit TAddressLimits(TOptions Options) : FOptions(Options) {}
    void SetOptions(const TOptions& Options) { FOptions = Options; }
    const TOptions& Options() const { return FOptions; }

    // The key of an IP address given as text ("192.0.2.7" -> "192.0.2.7",
    // "2001:db8:1:2:3::9" -> "2001:db8:1:2::/64", "::ffff:192.0.2.7" ->
    // "192.0.2.7"); empty text when Address is no IP address.
    static std::string KeyOf(std::string_view Address);
    static bool IsLoopback(std::string_view Address);
    // Whether no limit applies to Address (loopback without LimitLoopback).
    bool Exempt(std::string_view Address) const;

    // A new connection from Address, which has Open connections open and
    // Waiting of them waiting for their login; takes a token when admitted.
    TVerdict AdmitConnection(std::string_view Address, std::size_t Open, std::size_t Waiting,
                             TClock::time_point Now = TClock::now());
    // A login (or an account creation) from Address: zero when admitted (a
    // token is taken), otherwise the whole seconds until a token is there
    // (at least 1).
    std::chrono::seconds AdmitLogin(std::string_view Address, TClock::time_point Now = TClock::now());
    std::chrono::seconds AdmitCreation(std::string_view Address, TClock::time_point Now = TClock::now());
    // The wait AdmitLogin (AdmitCreation) would answer now, without taking
    // a token.
    std::chrono::seconds LoginWait(std::string_view Address, TClock::time_point Now = TClock::now()) const;
    std::chrono::seconds CreationWait(std::string_view Address, TClock::time_point Now = TClock::now()) const;

    // The refusal of a login beyond the logins' limit, for a wait of Wait.
    static std::string TooManyLoginsReason(std::chrono::seconds Wait);
    static std::string TooManyCreationsReason(std::chrono::seconds Wait);

    // Entries held (for tests of the pruning).
    std::size_t Entries() const { return FEntries.size(); }

private:
    struct TBucket {
        double Tokens = -1; // below zero: full (never used)
        TClock::time_point Last;
    };
    struct TEntry {
        TBucket Connections, Logins, Creations;
    };
    enum class TKind { Connections, Logins, Creations };

    static double Level(const TBucket& Bucket, double PerSecond, double Burst, TClock::time_point Now);
    std::chrono::seconds Take(std::string_view Address, TKind Kind, TClock::time_point Now);
    std::chrono::seconds Peek(std::string_view Address, TKind Kind, TClock::time_point Now) const;
    static const TBucket& BucketOf(const TEntry& Entry, TKind Kind);
    static TBucket& BucketOf(TEntry& Entry, TKind Kind);
    TEntry& EntryOf(const std::string& Key, TClock::time_point Now);
    void Prune(TClock::time_point Now);
    double RateOf(TKind Kind) const;
    double BurstOf(TKind Kind) const;

    TOptions FOptions;
    std::unordered_map<std::string, TEntry> FEntries;
    std::size_t FAddedSincePrune = 0;
};
