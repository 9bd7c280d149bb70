// TKeptLimits: the limits on kept mail every store applies (TStore's
// constants: a user's mailbox, each sender's share of it, each sender's
// hourly allowance over every mailbox, and the store's quota), with the
// counts they are checked against. The SQLite store (TStore) and the
// PostgreSQL store (TPgStore) each hold one and tell it of every message
// they come to keep or no longer keep; they hold the messages themselves.
//
// A store's mailbox embeds a TBox, the tally of that mailbox; Tally adds a
// message to it (Sign +1) or takes one out (-1), and the store's total with
// it. Note counts a message against its sender's allowance at the time it
// was kept; entries older than TStore::RateWindow fall out as Room reads
// them. Room says whether one more message fits, and if not which limit it
// meets; a limit already passed (data from an earlier build) is full.
//
// Not thread-safe; used on the event loop's thread with its store.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

class TKeptLimits {
public:
    using TClock = std::chrono::steady_clock;

    // Whether a message can be kept, and if not, which limit it meets.
    enum class TRoom {
        Room,
        MailboxFull, // MaxStoredNotes or MaxStoredBytes for its user
        ShareSpent,  // MaxNotesPerSender or MaxBytesPerSender of its sender in that mailbox
        HourSpent,   // MaxNotesPerSenderHour or MaxBytesPerSenderHour of its sender
        StoreFull,   // the store's quota
    };

    struct TShare {
        std::size_t Notes = 0;
        std::size_t Bytes = 0;
    };
    // One mailbox's tally: its messages, their bytes, and per non-empty
    // sender the share.
    struct TBox {
        std::size_t Count = 0;
        std::size_t Bytes = 0;
        std::unordered_map<std::string, TShare> BySender;
    };

    explicit TKeptLimits(std::size_t Quota) : FQuota(Quota) {}

    void SetClock(std::function<TClock::time_point()> Clock) { FClock = std::move(Clock); }
    TClock::time_point Now() const { return FClock(); }

    // Box is the recipient's tally, nullptr when nothing is kept for it.
    // Hourly false: From's allowance is not checked (mail in transit to a
    // live session on another node, which the store does not Note).
    TRoom Room(const TBox* Box, std::size_t Bytes, const std::string& From, bool Hourly = true) const;
    void Tally(TBox& Box, std::size_t Bytes, const std::string& From, int Sign);
    // A whole mailbox leaves the total (its tally goes with it), or comes
    // back to it.
    void Drop(const TBox& Box) { FKeptBytes -= Box.Bytes; }
    void Restore(const TBox& Box) { FKeptBytes += Box.Bytes; }
    std::size_t KeptBytes() const { return FKeptBytes; }

    // A message of Bytes from From kept at At counts against From's
    // allowance; Unnote takes back the last one From kept at At.
    void Note(const std::string& From, TClock::time_point At, std::size_t Bytes);
    void Unnote(const std::string& From, TClock::time_point At);

private:
    struct TSent {
        TClock::time_point At;
        std::size_t Bytes;
    };
    // What one sender had kept within the last RateWindow, oldest first.
    struct TRate {
        std::deque<TSent> Sent;
        std::size_t Bytes = 0;
    };
    const TRate* RateOf(const std::string& From) const;

    std::size_t FQuota;
    std::size_t FKeptBytes = 0;
    mutable std::unordered_map<std::string, TRate> FRates; // pruned as they are read
    std::function<TClock::time_point()> FClock = [] { return TClock::now(); };
};
