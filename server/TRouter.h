// TRouter: what the server does with each element a session reads: the
// connection answer, logins (and the server's notices about them), presence
// and messages; and the time-outs of connections.
//
// Owned by TVoxlinServer. It keeps every session (Attach, Detach) and its
// components, each the owner of one job:
// - TPassLoop: the passes, the epoll set, the budget and the one commit of
//   each pass; after each commit the router hears whether the batch was kept
//   (if not, sessions of accounts made in it close, and the senders of mail
//   that was to be kept get "Not delivered", "The server cannot keep
//   messages just now.");
// - TMailDelivery: the sessions logged in, by user, and every message on its
//   way to them (written at once, or kept in the store and taken in order);
// - TRosterPaginator: the roster elements and their answers.
// The accounts and the password throttle are the directory's; the words of
// the server's notices are TNotices'. A message that would have to be kept
// beyond one of the store's limits (the mailbox, the sender's share of it,
// the sender's hourly allowance, the store's quota: TStore::Room) is not
// accepted: its sender gets a "Not delivered" notice with the store's reason
// ("The mailbox of NAME is full."), and nothing kept is dropped.
//
// Several nodes on one database (TStoreBackend::Shared). A login the
// directory accepts is counted over every node (TakeSession: at
// MaxSessionsPerAccount the too-many-sessions refusal, when the database
// cannot count it the CannotCheck refusal), then served (Serve) before it
// takes kept mail; its end drops its count (DropSession) and, with the last
// session of the user here, the serving (Unserve). Kept mail another node
// writes for a user here is taken as the store reports it (OnArrived). A
// message to a name this node does not know is held, and nothing more of
// its session read, until the store has been asked for that name (Refresh).
// An account this node made that another node had made first
// (OnAccountLost) is forgotten and its sessions are cut, their held output
// dropped. While the database cannot be reached, logged-in users stay
// connected: messages between users here go on, mail that would have to be
// kept is refused ("The server cannot keep messages just now.") and logins
// are refused (TNotices::CannotCheck).
//
// The connection element is answered once in a session; a repeated one is
// ignored. Like every answer, it is held within the session's output bound
// and the total budget (TSession).
//
// Limits on values (bytes of the decoded text): a login beyond one is
// refused and its connection closes; a message beyond one gets the sender a
// "Not delivered" notice; any other element beyond one is ignored.
#pragma once

#include "TDirectory.h"
#include "TConnection.h"
#include "TMailDelivery.h"
#include "TNames.h"
#include "TNotices.h"
#include "TPassLoop.h"
#include "TRosterPaginator.h"
#include "TPasswords.h"
#include "TStoreBackend.h"

#include <QTimer>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QPointer>

class TSession;

class TRouter {
public:
    // The sender of the server's own notices.
    static constexpr std::string_view ServerUser = TNames::ServerUser;
    static constexpr std::string_view ServerNickName = TNotices::ServerNickName;
    static constexpr std::string_view NotDeliveredSubject = TNotices::NotDeliveredSubject;

    static constexpr std::size_t MaxUserNameBytes = TNames::MaxUserNameBytes;
    static constexpr std::size_t MaxNickNameBytes = 64;
    static constexpr std::size_t MaxGroupNameBytes = 64;
    static constexpr std::size_t MaxPasswordBytes = TPasswords::MaxPasswordBytes;
    static constexpr std::size_t MaxSubjectBytes = 1024;
    static constexpr std::size_t MaxBodyBytes = 64 * 1024;
    // A thread or priority beyond these makes a message be ignored; a status
    // element with a value beyond MaxStatusBytes is ignored.
    static constexpr std::size_t MaxThreadBytes = 1024;
    static constexpr std::size_t MaxPriorityBytes = 64;
    static constexpr std::size_t MaxStatusBytes = 1024;
    // No element the server writes is larger. With the limits above a
    // message element stays well under it; roster answers are split.
    static constexpr std::size_t MaxElementBytes = 1024 * 1024;
    // A roster answer that would be larger is split into several answers of
    // the same shape.
    static constexpr std::size_t RosterAnswerBytes = 64 * 1024;

    // The 11th login of an account while ten of its sessions are open is
    // refused.
    static constexpr std::size_t MaxSessionsPerAccount = 10;
    // Connections not yet logged in. When a new connection finds them all
    // taken, the oldest silent one (see SilentTimeoutMs) is closed to make
    // room for it; when none is silent, the new connection is closed as it
    // is accepted.
    static constexpr std::size_t MaxWaitingLogins = 1000;
    // A connection from which no byte has come within SilentTimeoutMs of its
    // accept closes, so that silent sockets cannot hold the waiting places.
    static constexpr int SilentTimeoutMs = 5000;
    // A connection not logged in within LoginTimeoutMs, or whose element
    // under way has not completed within ElementTimeoutMs of reading, closes.
    // A connection whose login has been read and waits for its result (the
    // password pool, or the wrong-password delay of its account) has
    // TDirectory::MaxDelay more, so that a delayed login is answered rather
    // than cut off.
    //
    // So that no session's input waits on others' budget for longer than
    // ElementTimeoutMs: a session holding input beyond its reserve
    // (TSession::HoldsInput) has its element timed even while the budget
    // holds it back; and a logged-in session that holds budget (input beyond
    // its reserve, or roster work) while its peer takes none of its output
    // for ElementTimeoutMs closes.
    static constexpr int LoginTimeoutMs = 30000;
    static constexpr int ElementTimeoutMs = 60000;
    // A TLS connection whose handshake has not finished within
    // HandshakeTimeoutMs closes. At most TPassLoop::HandshakeStepsPerPass
    // handshake steps run in one pass (see there).
    static constexpr int HandshakeTimeoutMs = 10000;
    // Output not yet taken by peers plus input read and not yet acted on, over
    // all connections. Three quarters of it are for output, one quarter for
    // input, so that peers that do not read cannot stop the server reading
    // and the other way round. At its part, a session takes output (or reads
    // input) only within ReservedBytes of its own; messages then wait in the
    // store and input waits in the peers' connections.
    static constexpr std::size_t MaxTotalBytes = 256 * 1024 * 1024;
    static constexpr std::size_t ReservedBytes = TConnection::ReservedBytes;
    using TBudget = TPassLoop::TBudget;

    struct TOptions {
        int LoginTimeoutMs = TRouter::LoginTimeoutMs;
        int ElementTimeoutMs = TRouter::ElementTimeoutMs;
        int HandshakeTimeoutMs = TRouter::HandshakeTimeoutMs;
        int SilentTimeoutMs = TRouter::SilentTimeoutMs;
        std::size_t MaxTotalBytes = TRouter::MaxTotalBytes;
    };

    TRouter(TDirectory& Directory, TStoreBackend& Store, std::string ServerVersion, TOptions Options);
    ~TRouter();

    // A message element from the server to a sender whose message could not
    // be relayed: subject "Not delivered", the original's thread, and Reason
    // as its text. Every notice of the kind is made here: for a message beyond
    // a limit, and for mail to a user who has no account.
    // Text, the text that was not delivered, is quoted after the reason (see
    // TNotices::NotDelivered).
    static std::string NotDeliveredNotice(std::string_view Thread, std::string_view Reason, std::string_view Text);
    // Delivers such a notice to the sender's user.
    void NotDelivered(const TSession& Sender, std::string_view Thread, std::string_view Reason,
                      std::string_view Text);

    // Whether one more connection may wait for its login; when the places
    // are full, closes the oldest silent connection to make room, if any.
    bool Admit();
    // The first input of Session has come: it is no longer silent.
    void Heard(TSession& Session);
    // A new session, and its end (once, as it closes or is destroyed).
    void Attach(TSession& Session);
    void Detach(TSession& Session);
    // Forgets Session as it is destroyed.
    void Forget(TSession& Session);
    // Closes every session logged in as User (an account the admin removes).
    void Disconnect(const std::string& User);

    // Acts on one element of Session's stream: Type is its `type`, Body the
    // raw text between its head and close tag.
    void Dispatch(TSession& Session, std::string_view Type, std::string_view Body);
    // Goes on with Session's kept mail and roster answers within its slice;
    // returns whether nothing of either is left.
    bool Continue(TSession& Session);

    // Session's output has drained under half of its bound.
    void Drained(TSession& Session);
    // A kept message has been written to Session's connection.
    void MailWritten(TSession& Session, TStore::TId Id);

    // The passes, the budget and the commit (see TPassLoop).
    TPassLoop& Loop() { return FLoop; }
    const TPassLoop& Loop() const { return FLoop; }
    // Commits what is left, for the server's end.
    void Finish();
    // For the metrics: messages taken for delivery (to a user or echo), and
    // the times a session had to wait for the total budget.
    std::uint64_t Routed() const { return FRouted; }
    std::uint64_t BudgetStalls() const { return FLoop.BudgetStalls(); }

private:
    // What the router knows of a client beyond its connection, from Attach
    // to Forget; its own, touched by no one else.
    struct TClient {
        TDirectory::TAttemptId LoginAttempt = TDirectory::NoAttempt; // while LoggingIn
        bool Introduced = false; // the connection element has been answered
        bool Silent = false;     // on FSilent, at SilentAt
        std::list<TSession*>::iterator SilentAt;
        std::string NickName;
        std::string Status, Show, Priority, Presence;
        std::string StoreSession; // counted over every node (TStoreBackend::TakeSession)
        std::string Served;       // the user the store serves for this session
        bool Looked = false;      // the recipient of the message under way was looked up in the store
        bool LookFailed = false;  // ... and the store could not be read
    };

    enum class TDelivery {
        Done,        // written to every session of the user
        Kept,        // kept for the user in the current batch
        NoRoom,      // it would have to be kept, and a limit of the store has no room
        NotKept,     // it would have to be kept, and the store failed
    };

    TClient& Client(const TSession& Session);
    void HandleLogin(TSession& Session, std::string_view Body);
    // Sends the "Login refused" notice of Refusal for the login name Typed;
    // Told is the directory's reason, for the refusals whose words are its.
    void Refuse(TSession& Session, TNotices::TRefusal Refusal, const std::string& Typed,
                std::string_view Told = {});
    void LoggedIn(TSession& Session, const std::string& User, const std::string& Typed, const std::string& NickName,
                  bool Created);
    // On a shared store, between the password check and LoggedIn: the
    // session is counted over every node (TakeSession), then the store
    // serves the user (Serve), before the session takes kept mail.
    void Admit(TSession& Session, const std::string& User, const std::string& Typed, const std::string& NickName,
               bool Created);
    // The session's share of the store ends: DropSession, and Unserve once
    // the user's last session here has gone.
    void Release(TSession& Session);
    void AccountLost(const TStore::TAccount& Lost);
    void HandleStatus(TSession& Session, std::string_view Body);
    void HandleMessage(TSession& Session, std::string_view Body);
    // Writes Element to User's sessions, or keeps it for User; From is its
    // sender (empty: the server's own). At NoRoom, Room says which limit.
    TDelivery Deliver(const std::string& User, const std::string& Element, const std::string& From = {},
                      TStore::TRoom* Room = nullptr);
    // Mail kept in the current batch: its sender is told should the batch
    // be rolled back.
    struct TKeptMail {
        std::string Sender, Recipient, Thread, Quoted;
    };

    void Committed(bool Kept);
    void Sweep();
    bool HoldsBudgetUnread(TSession& Session, std::int64_t At);

    TDirectory& FDirectory;
    TStoreBackend& FStore;
    std::string FServerVersion;
    TOptions FOptions;
    std::unordered_set<TSession*> FSessions;
    std::unordered_map<const TSession*, TClient> FClients;
    std::size_t FWaiting = 0;
    std::uint64_t FRouted = 0;
    // The connections no byte has come from yet, oldest first.
    std::list<TSession*> FSilent;
    std::vector<TKeptMail> FPassKept;
    TPassLoop FLoop;
    TMailDelivery FMail;
    TRosterPaginator FRoster;
    QTimer FSweepTimer;
    std::unordered_map<std::string, std::size_t> FServed; // sessions here the store serves, by user
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};
