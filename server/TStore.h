// TStore: messages kept for users, each user's in the order they came.
//
// Owned by TVoxlinServer and used by TRouter and its sessions on the event
// loop's thread only.
//
// Enqueue and Remove change the current batch; Commit makes the batch
// durable. The router calls Commit once per pass of the event loop, before it
// writes anything produced from that pass's input, so a message kept for a
// user is kept before its sender can see the answer to any later element.
//
// A message leaves the store only through Remove, which the router calls once
// the message has been written to a connection of its user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

class TStore {
public:
    // Messages kept per user; beyond either limit the oldest are removed.
    static constexpr std::size_t MaxStoredNotes = 1000;
    static constexpr std::size_t MaxStoredBytes = 64 * 1024 * 1024;

    // Names one kept message. Ids grow: a later message has a larger id.
    using TId = std::int64_t;
    // An id below every message's.
    static constexpr TId NoId = 0;

    struct TMail {
        TId Id = NoId;
        std::string Element; // the whole element, as it is to be written
    };

    // Keeps Element as User's newest message; returns its id.
    TId Enqueue(const std::string& User, std::string Element);
    // Appends to Out User's oldest messages with an id above After, in order,
    // until the appended elements reach MaxBytes in all or none is left; at
    // least one is appended when any is there.
    void Peek(const std::string& User, TId After, std::size_t MaxBytes, std::vector<TMail>& Out) const;
    // The id of User's newest message, or NoId when none is kept.
    TId Newest(const std::string& User) const;
    // Removes User's messages with an id up to UpTo.
    void Remove(const std::string& User, TId UpTo);

    // Makes the current batch durable. Kept in memory, there is nothing to do.
    void Commit() {}

private:
    struct TMailbox {
        std::deque<TMail> Notes;
        std::size_t Bytes = 0;
    };

    std::unordered_map<std::string, TMailbox> FMailboxes;
    TId FLastId = NoId;
};
