/*
 * Acts on the elements sessions read, and closes connections that outstay their time limits. A
 * session moves from Connected through LoggingIn to LoggedIn: Attach counts it as waiting,
 * HandleLogin asks the directory, Admit takes a place for it on a shared store, and LoggedIn joins
 * it to mail delivery. After that Dispatch hands messages to HandleMessage and Deliver, while
 * Continue works off kept mail and roster answers pass by pass. Messages kept in a batch stay in
 * FPassKept until Committed hears whether the batch held. The store's callbacks can come late, so
 * they check FAlive and, where they concern a session, a QPointer before touching anything.
 */
#include "TRouter.h"

#include "TDirectory.h"
#include "TLog.h"
#include "TNotices.h"
#include "TSession.h"
#include "TVoxlin.h"



#include <algorithm>
#include <chrono>
#include <utility>

namespace {
// The value is returned unescaped, so callers compare and measure decoded text.
std::string Attribute(const TVoxlin::tag& Tag, std::string_view Name)
{
    return TVoxlin::Unescape(TVoxlin::FindAttribute(Tag.attributes.get(), Name));
}

// Calls Visit(child, consumed text) for every complete child of Body, in order.
template <typename F> void ForEachChild(std::string_view Body, F&& Visit)
{
    // One tag is reused for every child, so a visitor must copy whatever it wants to keep after it
    // returns.
    TVoxlin::tag Child;
    std::string_view Rest = Body;
    for (;;) {
        // NextChild moves Rest past the child it reads, so the child's raw text is what Before has
        // and Rest no longer has: with 100 bytes before and 60 left, it is the first 40 bytes of
        // Before.
        const std::string_view Before = Rest;
        if (!TVoxlin::NextChild(Child, Rest))
            break;
        Visit(Child, Before.substr(0, Before.size() - Rest.size()));
    }
}

// Each value goes through the encoder of its place: the nick name as an attribute between single
// quotes, the others as element text. Callers pass decoded values; passing encoded ones would
// encode them twice.
std::string NoteElement(std::string_view From, std::string_view FromNickName, std::string_view Subject,
                        std::string_view Thread, std::string_view Say, std::string_view Priority)
{
    std::string E = "<j type='message'><from name='";
    E += TVoxlin::EncodeAttribute(FromNickName);
    E += "'>";
    E += TVoxlin::EncodeBody(From);
    E += "</from><subject>";
    E += TVoxlin::EncodeBody(Subject);
    E += "</subject><thread>";
    E += TVoxlin::EncodeBody(Thread);
    E += "</thread><say>";
    E += TVoxlin::EncodeBody(Say);
    E += "</say><ext></ext><priority>";
    E += TVoxlin::EncodeBody(Priority);
    E += "</priority></j>";
    return E;
}
} // namespace

// FMail and FRoster are built with a reference to FLoop, so FLoop must stay declared before them
// in the class.
TRouter::TRouter(TDirectory& Directory, TStoreBackend& Store, std::string ServerVersion, TOptions Options)
    : FDirectory(Directory), FStore(Store), FServerVersion(std::move(ServerVersion)), FOptions(Options),
      FLoop(Store, Options.MaxTotalBytes), FMail(Store, FLoop), FRoster(Directory, FLoop)
{
    // The sweep runs at a quarter of the shortest time-out, held between 10 ms and 1 s, so a late
    // connection is found soon after its limit. The default shortest is 5000 ms: a quarter is
    // 1250, clamped to 1000. With a time-out of 200 ms the sweep runs every 50 ms.
    const int Shortest = std::min({FOptions.LoginTimeoutMs, FOptions.ElementTimeoutMs, FOptions.HandshakeTimeoutMs,
                                   FOptions.SilentTimeoutMs});
    FSweepTimer.setInterval(std::clamp(Shortest / 4, 10, 1000));
    QObject::connect(&FSweepTimer, &QTimer::timeout, [this] { Sweep(); });
    FSweepTimer.start();
    FLoop.SetOnCommitted([this](bool Kept) { Committed(Kept); });
    // The store's callbacks hold only a weak reference to the token. FAlive is the last member
    // declared and so the first destroyed, which makes a callback find it expired before the
    // members it would use are gone.
    std::weak_ptr<int> Alive = FAlive;
    FStore.SetOnArrived([this, Alive](const std::string& User) {
        if (!Alive.expired())
            FMail.Arrived(User);
    });
    FStore.SetOnAccountLost([this, Alive](const TStore::TAccount& Lost) {
        if (!Alive.expired())
            AccountLost(Lost);
    });
}

TRouter::~TRouter()
{
    // The store is held by reference and both callbacks capture this router, so they are taken
    // back before its members go.
    FStore.SetOnArrived({});
    FStore.SetOnAccountLost({});
}

// Another node made the account's name first: the account this node made is
// forgotten and its sessions are cut, their held output (the login's answer
// with it) dropped. Their clients log in again and find the other account.
void TRouter::AccountLost(const TStore::TAccount& Lost)
{
    TLog::Info("account " + Lost.Name + " was made on another node first: its sessions here close");
    // The directory forgets the account before any session closes, so nothing run by the closing
    // can still resolve the name to the lost account.
    FDirectory.Lose(Lost);
    // The sessions are collected first because closing one runs Detach and may lead to Forget,
    // which erases from FSessions and would break the loop over it. Admit sets User while a
    // session is still LoggingIn, so logins waiting for the store are cut as well.
    std::vector<TSession*> Cut;
    for (TSession* S : FSessions)
        if (S->User == Lost.Name && S->State != TSession::TState::Closed)
            Cut.push_back(S);
    for (TSession* S : Cut)
        S->Close(false);
}

void TRouter::Admit(TSession& Session, const std::string& User, const std::string& Typed,
                    const std::string& NickName, bool Created)
{
    // A store that is not shared has no count over nodes to ask for; LoggedIn then checks the
    // limit against this node's sessions alone.
    if (!FStore.Shared()) {
        LoggedIn(Session, User, Typed, NickName, Created);
        return;
    }
    // The session is LoggingIn until the store has counted and served it.
    Session.User = User;
    // The answer may come after the session has been destroyed; the QPointer is then null. The
    // names are captured by value for the same reason.
    QPointer<TSession> Guard(&Session);
    std::weak_ptr<int> Alive = FAlive;
    FStore.TakeSession(FDirectory.IdOf(User), [this, Alive, Guard, User, Typed, NickName,
                                               Created](TStoreBackend::TTake Take, const std::string& Token) {
        if (Alive.expired())
            return;
        // The session closed while the store was counting it. Detach ran before there was a token
        // to release, so a place that was taken is given back here; otherwise the account would
        // stay one session short of its limit.
        if (!Guard || Guard->State != TSession::TState::LoggingIn) {
            if (Take == TStoreBackend::TTake::Taken)
                FStore.DropSession(Token);
            return;
        }
        if (Take != TStoreBackend::TTake::Taken) {
            const bool Full = Take == TStoreBackend::TTake::Full;
            TLog::Info("login of " + User + " from " + Guard->Address + " closed: " +
                       (Full ? "it has " + std::to_string(MaxSessionsPerAccount) + " sessions over every node"
                             : std::string("the database cannot count its sessions")));
            // The notice is sent before Close(true), which, unlike Close(false), lets output
            // already held go out.
            Refuse(*Guard, Full ? TNotices::TRefusal::TooManySessions : TNotices::TRefusal::Unavailable, Typed);
            Guard->Close(true);
            return;
        }
        // The token and the served user are recorded before Serve is called, so that a session
        // closing while Serve is under way is released by Detach. The callback below then only has
        // to check that the login is still waiting.
        TClient& C = Client(*Guard);
        C.StoreSession = Token;
        C.Served = User;
        ++FServed[User];
        FStore.Serve(User, [this, Alive, Guard, User, Typed, NickName, Created] {
            if (!Alive.expired() && Guard && Guard->State == TSession::TState::LoggingIn)
                LoggedIn(*Guard, User, Typed, NickName, Created);
        });
    });
}

// Undoes what Admit recorded. Each field is emptied as it is read, so a second call does nothing,
// and a session that never took a place on a shared store has nothing to release.
void TRouter::Release(TSession& Session)
{
    auto It = FClients.find(&Session);
    if (It == FClients.end())
        return;
    TClient& C = It->second;
    if (!C.StoreSession.empty())
        FStore.DropSession(std::exchange(C.StoreSession, {}));
    if (!C.Served.empty()) {
        const std::string User = std::exchange(C.Served, {});
        auto Served = FServed.find(User);
        // FServed counts this node's sessions of the user. With two of them, the first to go takes
        // the count to 1 and the serving continues; the second takes it to 0, and only then is
        // Unserve called.
        if (Served != FServed.end() && --Served->second == 0) {
            FServed.erase(Served);
            FStore.Unserve(User);
        }
    }
}

std::string TRouter::NotDeliveredNotice(std::string_view Thread, std::string_view Reason, std::string_view Text)
{
    return TNotices::NotDelivered(Thread, Reason, Text);
}

// The notice goes to the sender's user, not just to the session that wrote, so every session of
// that user may get it. Its own result is not looked at: a notice that cannot be delivered leads
// to no further notice.
void TRouter::NotDelivered(const TSession& Sender, std::string_view Thread, std::string_view Reason,
                           std::string_view Text)
{
    Deliver(Sender.User, NotDeliveredNotice(Thread, Reason, Text));
}

void TRouter::Attach(TSession& Session)
{
    // Takes a waiting place, which is given back exactly once: by LoggedIn when the login
    // succeeds, or by Detach when the session ends before that.
    FSessions.insert(&Session);
    Session.ConnectedAt = FLoop.Now();
    ++FWaiting;
    TClient& C = Client(Session);
    // New sessions go to the end, so the front is the oldest silent one. The list iterator stays
    // valid while others come and go, which lets Heard remove this entry without a search.
    C.SilentAt = FSilent.insert(FSilent.end(), &Session);
    C.Silent = true;
}

// Can be called repeatedly: Silent tells whether SilentAt still points into the list, so the entry
// is erased once even though Detach and Forget call this again.
void TRouter::Heard(TSession& Session)
{
    TClient& C = Client(Session);
    if (!C.Silent)
        return;
    FSilent.erase(C.SilentAt);
    C.Silent = false;
}

bool TRouter::Admit()
{
    if (FWaiting < MaxWaitingLogins)
        return true;
    if (FSilent.empty())
        return false;
    // Close leaves FSilent through Detach.
    FSilent.front()->Close(false);
    // The count is read again rather than assumed: with 1000 waiting, the close brings it to 999
    // through Detach and the new connection fits.
    return FWaiting < MaxWaitingLogins;
}

// Relies on State still being the one the session had before it closed, since that decides what
// there is to give back: a waiting place, a login attempt or a place in mail delivery.
void TRouter::Detach(TSession& Session)
{
    Heard(Session);
    FRoster.Forget(Session);
    // A session in LoggedIn gave its waiting place back when it got there; counting it again would
    // take FWaiting below the true number.
    if (Session.State == TSession::TState::Connected || Session.State == TSession::TState::LoggingIn)
        --FWaiting;
    if (Session.State == TSession::TState::LoggingIn) {
        // A login whose connection has gone takes no place in its account's queue.
        TClient& C = Client(Session);
        FDirectory.Cancel(C.LoginAttempt);
        C.LoginAttempt = TDirectory::NoAttempt;
    }
    if (Session.State == TSession::TState::LoggedIn)
        FMail.Leave(Session);
    Release(Session);
}

void TRouter::Forget(TSession& Session)
{
    // Heard looks the client up through Client, which makes an entry when there is none, so it has
    // to run before FClients is erased. In the other order an entry keyed by a dead session would
    // remain.
    Heard(Session);
    FSessions.erase(&Session);
    FClients.erase(&Session);
}

void TRouter::Disconnect(const std::string& User)
{
    // A copy is walked, because each Close ends in Detach, which takes the session out of mail
    // delivery's own list.
    const std::vector<TSession*> Sessions = FMail.SessionsOf(User);
    for (TSession* S : Sessions)
        S->Close(false);
}

// Makes an empty entry on first use. The reference stays valid while other clients are added,
// until Forget erases this one.
TRouter::TClient& TRouter::Client(const TSession& Session)
{
    return FClients[&Session];
}

void TRouter::MailWritten(TSession& Session, TStore::TId Id) { FMail.Written(Session, Id); }

void TRouter::Drained(TSession& Session)
{
    if (Session.State == TSession::TState::Closed)
        return;
    // A pass is asked for only when something waited for room: output or input held back, kept
    // mail not yet taken, or roster work. Without this call such a session would sit idle although
    // its peer is reading again.
    if (Session.HeldBack || (Session.State == TSession::TState::LoggedIn && (FMail.Behind(Session) || FRoster.Busy(Session))))
        FLoop.Schedule(Session);
}

void TRouter::Finish() { FLoop.Finish(); }

// After the pass's only commit (the loop's). Once it holds, the recipients of
// mail kept in it may take that mail; when it fails, everything the batch
// changed has gone back (the store's and the directory's memory with it), and
// so does mail delivery's; sessions of accounts made in the batch close, and
// the senders of mail that was to be kept are told it was not.
void TRouter::Committed(bool Batch)
{
    // Swapped out whatever the outcome, so the next batch starts with an empty list and a sender
    // is never told about a message of an earlier batch.
    std::vector<TKeptMail> Kept;
    Kept.swap(FPassKept);
    // Mail delivery settles the batch first, because the notices below are themselves delivered
    // through it.
    FMail.Committed(Batch);
    if (Batch)
        return;
    // With the directory rolled back, an account made in the batch no longer resolves, which is
    // how its sessions are recognised. They are collected before closing because a close may
    // change FSessions.
    std::vector<TSession*> Gone;
    for (TSession* S : FSessions)
        if (S->State == TSession::TState::LoggedIn && FDirectory.Resolve(S->User).empty())
            Gone.push_back(S);
    for (TSession* S : Gone)
        S->Close(false);
    for (const TKeptMail& K : Kept)
        Deliver(K.Sender, NotDeliveredNotice(K.Thread, TNotices::CannotKeep, K.Quoted));
}

// Lateness is judged first and the sessions are closed afterwards, so FSessions does not change
// during the walk. Each session gets at most one reason, the first that matches.
void TRouter::Sweep()
{
    const std::int64_t At = FLoop.Now();
    std::vector<std::pair<TSession*, const char*>> Late;
    for (TSession* S : FSessions) {
        if (S->State == TSession::TState::Closed)
            continue;
        // A login under way may wait for the throttle of its account on top.
        const std::int64_t LoginMs =
            S->State == TSession::TState::Connected ? FOptions.LoginTimeoutMs
            : S->State == TSession::TState::LoggingIn
                ? FOptions.LoginTimeoutMs + std::int64_t(TDirectory::MaxDelay.count())
                : -1;
        const bool Silent = S->State == TSession::TState::Connected && Client(*S).Silent;
        // The comparisons are strict: with the default limit, a Connected session 30000 ms old
        // stays and one of 30001 ms goes. An element is timed only when ElementSince is set, and a
        // session stalled by the budget is exempt unless it holds input beyond its reserve, since
        // then others may be waiting on it.
        if (LoginMs >= 0 && At - S->ConnectedAt > LoginMs)
            Late.emplace_back(S, "login time-out");
        else if (S->Handshaking() && At - S->ConnectedAt > FOptions.HandshakeTimeoutMs)
            Late.emplace_back(S, "handshake time-out");
        else if (Silent && At - S->ConnectedAt > FOptions.SilentTimeoutMs)
            Late.emplace_back(S, "silent time-out");
        else if ((!S->Stalled || S->HoldsInput()) && S->ElementSince >= 0 &&
                 At - S->ElementSince > FOptions.ElementTimeoutMs)
            Late.emplace_back(S, "element time-out");
        else if (HoldsBudgetUnread(*S, At))
            Late.emplace_back(S, "budget held while its output is not read");
    }
    for (const auto& [S, Reason] : Late) {
        TLog::Info("connection from " + S->Address + " closed: " + Reason);
        S->Close(false);
    }
}

// Whether Session has held budget, with output its peer does not take, for
// longer than the element time-out.
bool TRouter::HoldsBudgetUnread(TSession& Session, std::int64_t At)
{
    // All three must hold: logged in, output waiting, and budget taken by input or roster work. A
    // slow reader that holds none of that budget is left alone.
    const bool Holds = Session.State == TSession::TState::LoggedIn && Session.Unsent() > 0 &&
                       (Session.HoldsInput() || FRoster.Busy(Session));
    if (!Holds) {
        Session.HeldSince = -1;
        return false;
    }
    // The clock starts at the first sweep that sees the state, and starts again whenever Written
    // has moved, so a slow peer that still takes some output is kept. Seen first at 1000 with
    // nothing written since, the session is late from 61001 on, with the default 60000 ms.
    if (Session.HeldSince < 0 || Session.Written() != Session.HeldWritten) {
        Session.HeldSince = At;
        Session.HeldWritten = Session.Written();
        return false;
    }
    return At - Session.HeldSince > FOptions.ElementTimeoutMs;
}

void TRouter::Dispatch(TSession& Session, std::string_view Type, std::string_view Body)
{
    if (Type == "connection") {
        TClient& C = Client(Session);
        // Checked in every state, so the connection element may come before or after the login.
        if (C.Introduced)
            return;
        C.Introduced = true;
        std::string E = "<j type='connection'><ver>";
        E += TVoxlin::EncodeBody(FServerVersion);
        E += "</ver><protocol>19981001</protocol></j>";
        Session.Send(E);
        return;
    }
    if (Type == "login") {
        // A login sent while another is under way, or after it succeeded, is ignored and leaves
        // the session as it is.
        if (Session.State == TSession::TState::Connected)
            HandleLogin(Session, Body);
        return;
    }
    // Unknown types are dropped before the state is checked, so they do not cost a session its
    // connection; a known type sent before the login does.
    if (Type != "status" && Type != "message" && Type != "roster" && Type != "logout")
        return;
    if (Session.State != TSession::TState::LoggedIn) {
        Session.Close(false);
        return;
    }
    // A roster element is only queued here; its children are worked through later by Continue.
    if (Type == "status")
        HandleStatus(Session, Body);
    else if (Type == "message")
        HandleMessage(Session, Body);
    else if (Type == "roster")
        FRoster.Take(Session, Body);
    else
        Session.Close(true);
}

void TRouter::HandleLogin(TSession& Session, std::string_view Body)
{
    std::string User, Password, NickName;
    // The children's copies are wiped as each is taken: one holds the password.
    TVoxlin::tag Child;
    for (std::string_view Rest = Body; TVoxlin::NextChild(Child, Rest); TPasswords::Wipe(Child.body)) {
        if (Child.name == "user")
            User = TVoxlin::Unescape(Child.body);
        else if (Child.name == "pass")
            Password = TVoxlin::Unescape(Child.body);
        else if (Child.name == "nick")
            NickName = TVoxlin::Unescape(Child.body);
    }
    // The loop's own wipe does not run after the NextChild call that ends it, so whatever that
    // call left in Child is wiped here.
    TPasswords::Wipe(Child.body);
    if (User.size() > MaxUserNameBytes || NickName.size() > MaxNickNameBytes || Password.size() > MaxPasswordBytes) {
        // The length is read before Wipe touches the password, as the choice of notice below
        // depends on it.
        const bool LongPassword = Password.size() > MaxPasswordBytes;
        TPasswords::Wipe(Password);
        if (User.size() > MaxUserNameBytes)
            Refuse(Session, TNotices::TRefusal::NameNotAllowed, User);
        else if (LongPassword)
            Refuse(Session, TNotices::TRefusal::WrongPassword, User);
        Session.Close(true);
        return;
    }
    // Set before LogIn, because the result may come during the call and is ignored unless the
    // session is LoggingIn.
    Session.State = TSession::TState::LoggingIn;
    QPointer<TSession> Guard(&Session);
    const TDirectory::TAttemptId Attempt = FDirectory.LogIn(
        User, std::move(Password), [this, Guard, User, NickName = std::move(NickName)](TDirectory::TLogin Result) {
            if (!Guard || Guard->State != TSession::TState::LoggingIn)
                return;
            Client(*Guard).LoginAttempt = TDirectory::NoAttempt;
            // The account made is in the current batch: the answer, and all
            // that follows, waits until it is durable.
            if (Result == TDirectory::TLogin::Created)
                Guard->WaitForBatch(FStore.Batch());
            // From here on User is the name the directory resolves, while the name as typed is
            // carried along for the notices.
            if (Result == TDirectory::TLogin::Accepted || Result == TDirectory::TLogin::Created) {
                Admit(*Guard, FDirectory.Resolve(User), User, NickName, Result == TDirectory::TLogin::Created);
                return;
            }
            if (const std::optional<TNotices::TRefusal> Refusal = TNotices::RefusalOf(Result))
                Refuse(*Guard, *Refusal, User, FDirectory.Reason(Result, Guard->Address));
            Guard->Close(true);
        },
        Session.Address, [Guard] { return Guard && Guard->State == TSession::TState::LoggingIn; });
    // The result may have come at once, and the session may be gone with it.
    if (Guard && Guard->State == TSession::TState::LoggingIn)
        Client(*Guard).LoginAttempt = Attempt;
    // Moving a short string can copy its characters and leave them behind, so the local is wiped
    // even after the move.
    TPasswords::Wipe(Password);
}

// Only sends the notice; the caller closes the connection afterwards. The wait is asked of the
// directory only for a throttled login and is 0 otherwise.
void TRouter::Refuse(TSession& Session, TNotices::TRefusal Refusal, const std::string& Typed, std::string_view Told)
{
    const std::int64_t Retry =
        Refusal == TNotices::TRefusal::Throttled ? FDirectory.RetryAfterSeconds(Typed, Session.Address) : 0;
    Session.Send(
        TNotices::LoginRefused(TNotices::RefusalText(Refusal, Typed, Retry, MaxSessionsPerAccount, Told)));
}

void TRouter::LoggedIn(TSession& Session, const std::string& User, const std::string& Typed,
                       const std::string& NickName, bool Created)
{
    // With nine sessions open the login passes; with ten it is refused. On a shared store the
    // count was already taken by TakeSession. The refusal returns before FWaiting changes, so
    // Detach gives the waiting place back.
    if (!FStore.Shared() && FMail.SessionsOf(User).size() >= MaxSessionsPerAccount) {
        TLog::Info("login of " + User + " from " + Session.Address + " closed: it has " +
                   std::to_string(MaxSessionsPerAccount) + " sessions already");
        Refuse(Session, TNotices::TRefusal::TooManySessions, Typed);
        Session.Close(true);
        return;
    }
    // The waiting place and the state change together: once LoggedIn, Detach no longer counts the
    // session as waiting.
    --FWaiting;
    Session.State = TSession::TState::LoggedIn;
    // Join gets only the session and files it by user, so User has to be set first.
    Session.User = User;
    Client(Session).NickName = NickName;
    FMail.Join(Session);
    if (Created)
        Session.Send(TNotices::AccountCreated(User));
    // Mail may already be waiting for the user, and a pass is what makes Continue take it.
    FLoop.Schedule(Session);
}

void TRouter::HandleStatus(TSession& Session, std::string_view Body)
{
    TClient& C = Client(Session);
    // The element is applied to copies, so it takes effect whole or not at all. A value whose
    // child is absent keeps its earlier setting, and an empty type on say leaves Presence alone.
    std::string Status = C.Status, Presence = C.Presence, Priority = C.Priority, Show = C.Show;
    bool Fits = true;
    ForEachChild(Body, [&](const TVoxlin::tag& Child, std::string_view) {
        if (Child.name == "say") {
            Status = TVoxlin::Unescape(Child.body);
            const std::string Type = Attribute(Child, "type");
            if (!Type.empty())
                Presence = Type;
        } else if (Child.name == "priority") {
            Priority = TVoxlin::Unescape(Child.body);
        } else if (Child.name == "status") {
            Show = TVoxlin::Unescape(Child.body);
        }
        // Once false, Fits stays false: a value of 1025 bytes rejects the element even if a later
        // child replaces it with a short one.
        Fits = Fits && Status.size() <= MaxStatusBytes && Presence.size() <= MaxStatusBytes &&
               Priority.size() <= MaxStatusBytes && Show.size() <= MaxStatusBytes;
    });
    if (!Fits)
        return;
    C.Status = std::move(Status);
    C.Presence = std::move(Presence);
    C.Priority = std::move(Priority);
    C.Show = std::move(Show);
}

void TRouter::HandleMessage(TSession& Session, std::string_view Body)
{
    std::string To, Thread, Priority, Subject, Say;
    // When a child is repeated, the last one counts.
    ForEachChild(Body, [&](const TVoxlin::tag& Child, std::string_view) {
        if (Child.name == "to")
            To = TVoxlin::Unescape(Child.body);
        else if (Child.name == "thread")
            Thread = TVoxlin::Unescape(Child.body);
        else if (Child.name == "priority")
            Priority = TVoxlin::Unescape(Child.body);
        else if (Child.name == "subject")
            Subject = TVoxlin::Unescape(Child.body);
        else if (Child.name == "say")
            Say = TVoxlin::Unescape(Child.body);
    });
    if (To.empty() || To.size() > MaxUserNameBytes || Thread.size() > MaxThreadBytes ||
        Priority.size() > MaxPriorityBytes)
        return;
    // Exactly 65536 bytes of decoded text pass; one more brings the notice. The text is checked
    // before the subject, so a message beyond both limits gets one notice, about its text.
    if (Say.size() > MaxBodyBytes) {
        NotDelivered(Session, Thread,
                     "The message was not sent: its text is longer than " + std::to_string(MaxBodyBytes) +
                         " bytes.",
                     Say);
        return;
    }
    if (Subject.size() > MaxSubjectBytes) {
        NotDelivered(Session, Thread,
                     "The message was not sent: its subject is longer than " + std::to_string(MaxSubjectBytes) +
                         " bytes.",
                     Say);
        return;
    }
    ++FRouted;
    const std::string From = Session.User;
    const std::string Recipient = FDirectory.Resolve(To);
    // The echo goes back to the sender's user in the same thread, with the subject prefixed by
    // "Re: ".
    if (Recipient == TDirectory::EchoUser) {
        Deliver(From, NoteElement(TDirectory::EchoUser, TDirectory::EchoUser, "Re: " + Subject, Thread, Say,
                                  Priority));
        return;
    }
    // Looked limits this to one lookup per message: when HandleMessage runs again from the
    // callback, a name still unknown falls through to the refusals below instead of asking once
    // more.
    if (Recipient.empty() && FStore.Shared() && FStore.Available() && !Client(Session).Looked) {
        // Another node may have made the account: the store is asked, and
        // nothing more of this session is read until it answers.
        --FRouted;
        // The count is taken back because the second run adds it again, so a message looked up in
        // the store counts once.
        const TNames::TKeys Keys = TNames::KeysOf(To);
        Session.Paused = true;
        QPointer<TSession> Guard(&Session);
        std::weak_ptr<int> Alive = FAlive;
        // The element is copied into the callback because Body is only a view, and the text it
        // points to need not last until the store answers.
        FStore.Refresh(Keys.Fold, Keys.Looks,
                       [this, Alive, Guard, Keys, Element = std::string(Body)](
                           bool Ok, std::optional<TStoreBackend::TFound> Found) {
                           if (Alive.expired() || !Guard)
                               return;
                           Guard->Paused = false;
                           if (Guard->State != TSession::TState::LoggedIn)
                               return;
                           // Learning the account first is what lets the second run resolve the
                           // name.
                           if (Ok && Found)
                               FDirectory.Learn(Keys, *Found);
                           Client(*Guard).Looked = true;
                           Client(*Guard).LookFailed = !Ok;
                           Guard->Acting([&] { HandleMessage(*Guard, Element); });
                           Client(*Guard).Looked = Client(*Guard).LookFailed = false;
                           // Input that waited while the session was paused is taken up again by a
                           // pass.
                           FLoop.Schedule(*Guard);
                       });
        return;
    }
    // A name this node does not know may be another node's account: while
    // the database cannot say, the message is refused as one that cannot be
    // kept, not as one for no user.
    if (Recipient.empty() && FStore.Shared() && (!FStore.Available() || Client(Session).LookFailed)) {
        NotDelivered(Session, Thread, TNotices::CannotKeep, Say);
        return;
    }
    if (Recipient.empty()) {
        NotDelivered(Session, Thread, "There is no user " + To + " on this server.", Say);
        return;
    }
    TStore::TRoom Room = TStore::TRoom::Room;
    switch (Deliver(Recipient, NoteElement(From, Client(Session).NickName, Subject, Thread, Say, Priority), From,
                    &Room)) {
    case TDelivery::Done:
        break;
    case TDelivery::Kept:
        // Remembered for Committed, which tells the sender if the batch fails. Only the start of
        // the text that a notice would quote is held, not the whole message.
        FPassKept.push_back(TKeptMail{From, Recipient, Thread, std::string(TNotices::QuotedStart(Say))});
        break;
    case TDelivery::NoRoom:
        NotDelivered(Session, Thread, TStore::Reason(Room, Recipient), Say);
        break;
    case TDelivery::NotKept:
        NotDelivered(Session, Thread, TNotices::CannotKeep, Say);
        break;
    }
}

TRouter::TDelivery TRouter::Deliver(const std::string& User, const std::string& Element, const std::string& From,
                                    TStore::TRoom* Room)
{
    // Mail delivery always gets a place to write the limit to, so callers that do not care may
    // leave Room null.
    TStore::TRoom Limit = TStore::TRoom::Room;
    const TMailDelivery::TResult Result = FMail.Deliver(User, Element, From, Limit);
    if (Room)
        *Room = Limit;
    switch (Result) {
    case TMailDelivery::TResult::Written:
        return TDelivery::Done;
    case TMailDelivery::TResult::Kept:
        return TDelivery::Kept;
    case TMailDelivery::TResult::NoRoom:
        return TDelivery::NoRoom;
    case TMailDelivery::TResult::NotKept:
        break;
    }
    return TDelivery::NotKept;
}

bool TRouter::Continue(TSession& Session)
{
    if (Session.State != TSession::TState::LoggedIn)
        return true;
    // Kept mail goes first: Step runs only when Pump reports that none is left, so roster answers
    // wait while mail is outstanding.
    return FMail.Pump(Session) && FRoster.Step(Session);
}
