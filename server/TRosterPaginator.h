// TRosterPaginator: the roster elements of every session, read child by
// child and answered page by page within each session's slice.
//
// Owns: the roster work still to do for each session (the element's body,
// how far its children have been read, the request under way and how many of
// its entries are answered), counted in the pass loop's input budget until it
// is done or its session goes. It may touch: the directory (Add, Groups,
// Contacts), a session's Send, CanTake, User and SliceProduced, and the
// loop's Count. It knows nothing of mail or logins.
//
// An `add` child files a contact (values beyond the router's group and user
// name limits are ignored); a `get` child answers the group listing (no
// attribute) or one group's contacts, in answers of at most
// TRouter::RosterAnswerBytes, each a complete roster element. Every child
// costs ChildCost of the slice, answered or not, so a roster element of many
// children takes many slices and every other session keeps its turn.
//
// Roster work is held within shares of the input budget's part: a roster
// element that would take its session's work beyond a SessionShare-th of
// the part, or its account's (all its sessions) beyond an AccountShare-th, is
// ignored, none of its children done. So a few sessions whose peers do not
// read their answers cannot hold the input budget that other sessions read
// with; what they do hold, the router's held time-out ends (TRouter).
//
// Owned by TRouter; used on the event loop's thread only.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

class TDirectory;
class TPassLoop;
class TSession;

class TRosterPaginator {
public:
    // A session's roster work at most Part(Input) / SessionShare, an
    // account's at most Part(Input) / AccountShare.
    static constexpr std::size_t SessionShare = 16;
    static constexpr std::size_t AccountShare = 8;

    TRosterPaginator(TDirectory& Directory, TPassLoop& Loop);
    ~TRosterPaginator();
    TRosterPaginator(const TRosterPaginator&) = delete;
    TRosterPaginator& operator=(const TRosterPaginator&) = delete;

    // Takes one roster element of Session's (Body, its text between head and
    // close tag), to be worked through by Step; false when it is beyond the
    // session's or the account's share and is ignored.
    bool Take(TSession& Session, std::string_view Body);
    // Goes on with Session's roster work within its slice and output bound;
    // true when none is left.
    bool Step(TSession& Session);
    // Whether Session has roster work left.
    bool Busy(const TSession& Session) const;
    // Drops Session's work (it has closed), and its count in the budget.
    void Forget(TSession& Session);

private:
    struct TWork {
        std::string Body;
        std::size_t Offset = 0;
        bool Active = false;  // a get is under way
        bool Listing = false; // of the groups; otherwise of Group's contacts
        std::string Group;
        std::size_t From = 0; // entries already answered
    };

    bool Answer(TSession& Session, TWork& W);
    // Work of Bytes done or dropped: out of the budget and the account's count.
    void Release(const TSession& Session, std::size_t Bytes);
    bool Fill(const TSession& Session, TWork& W, std::string& E, std::size_t& Entries);

    TDirectory& FDirectory;
    TPassLoop& FLoop;
    std::unordered_map<TSession*, std::list<TWork>> FWork;
    // Bytes of roster work held by each account's sessions.
    std::unordered_map<std::string, std::size_t> FAccountBytes;
};
