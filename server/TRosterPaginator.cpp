/*
 * Keeps a copy of each roster body a session sends and works through its children in bounded
 * slices, so that a long roster is spread over several calls. Take queues and charges a body; Step
 * resumes at the saved offset, adds entries to the directory and leaves each get to Answer, which
 * sends what Fill gathers. A body's bytes stay charged until Step finishes it or Forget drops it.
 * The queues are keyed by the session's address and the charges by its User, so Forget has to run
 * before either goes away.
 */
#include "TRosterPaginator.h"

#include "TDirectory.h"
#include "TRouter.h"
#include "TSession.h"
#include "TVoxlin.h"

#include <algorithm>
#include <utility>

namespace {
// A child of a roster element costs this much of a slice, answered or not.
constexpr std::size_t ChildCost = 32;
// Entries taken from the directory at a time for a roster answer.
constexpr std::size_t RosterPage = 256;
constexpr std::string_view RosterHead = "<j type='roster'>";
constexpr std::string_view Tail = "</j>";

std::string Attribute(const TVoxlin::tag& Tag, std::string_view Name)
{
    return TVoxlin::Unescape(TVoxlin::FindAttribute(Tag.attributes.get(), Name));
}

// Whether the head of an element carries anything after its name. The
// attribute parser stores no pair with an empty value, so this is how
// «<get group=''/>» is told from «<get/>».
bool HeadHasAttributeText(std::string_view Consumed, std::string_view Name)
{
    const std::size_t Open = Consumed.find('<');
    if (Open == std::string_view::npos)
        return false;
    std::string_view Head = Consumed.substr(Open + 1);
    // Cutting at the first '>' is enough even when a quoted value holds one: for "<get
    // group='a>b'/>" the text left after the name is " group='a", which still counts as an
    // attribute. For "<get />" only a space is left once the slash is off, so the answer is false.
    Head = Head.substr(0, Head.find('>'));
    const std::size_t NameAt = Head.find(Name);
    if (NameAt == std::string_view::npos)
        return false;
    Head.remove_prefix(NameAt + Name.size());
    if (!Head.empty() && Head.back() == '/')
        Head.remove_suffix(1);
    return Head.find_first_not_of(' ') != std::string_view::npos;
}

bool SliceSpent(const TSession& Session) { return Session.SliceProduced >= TSession::SliceBytes; }
} // namespace

TRosterPaginator::TRosterPaginator(TDirectory& Directory, TPassLoop& Loop) : FDirectory(Directory), FLoop(Loop) {}

TRosterPaginator::~TRosterPaginator() = default;

bool TRosterPaginator::Take(TSession& Session, std::string_view Body)
{
    const std::size_t Part = FLoop.Part(TPassLoop::TBudget::Input);
    // A body counts in full here until its last child is done, however much of it Step has already
    // read.
    std::size_t Held = 0;
    if (auto It = FWork.find(&Session); It != FWork.end())
        for (const TWork& W : It->second)
            Held += W.Body.size();
    const auto Account = FAccountBytes.find(Session.User);
    const std::size_t AccountHeld = Account == FAccountBytes.end() ? 0 : Account->second;
    // The new body is included in both sums, and one that exactly fills a share is still taken. A
    // refusal comes before anything is queued or charged, so there is nothing to undo.
    if (Held + Body.size() > Part / SessionShare || AccountHeld + Body.size() > Part / AccountShare)
        return false;
    TWork Work;
    Work.Body.assign(Body);
    FWork[&Session].push_back(std::move(Work));
    FAccountBytes[Session.User] += Body.size();
    FLoop.Count(TPassLoop::TBudget::Input, static_cast<std::ptrdiff_t>(Body.size()));
    return true;
}

void TRosterPaginator::Release(const TSession& Session, std::size_t Bytes)
{
    FLoop.Count(TPassLoop::TBudget::Input, -static_cast<std::ptrdiff_t>(Bytes));
    const auto Account = FAccountBytes.find(Session.User);
    if (Account == FAccountBytes.end())
        return;
    // The minimum keeps the unsigned count from wrapping below zero. An account at zero is erased,
    // so the map does not grow with every user ever seen.
    Account->second -= std::min(Bytes, Account->second);
    if (Account->second == 0)
        FAccountBytes.erase(Account);
}

bool TRosterPaginator::Busy(const TSession& Session) const
{
    return !FWork.empty() && FWork.contains(const_cast<TSession*>(&Session));
}

void TRosterPaginator::Forget(TSession& Session)
{
    auto It = FWork.find(&Session);
    if (It == FWork.end())
        return;
    for (const TWork& W : It->second)
        Release(Session, W.Body.size());
    FWork.erase(It);
}

// Returns true when the session has no roster work left, false when it must be called again to go
// on.
bool TRosterPaginator::Step(TSession& Session)
{
    if (FWork.empty())
        return true;
    auto It = FWork.find(&Session);
    if (It == FWork.end())
        return true;
    std::list<TWork>& Work = It->second;
    while (!Work.empty()) {
        TWork& W = Work.front();
        // An answer under way is finished before the next child is read, so an add that follows a
        // get in the same body is not applied until that get has been answered.
        if (W.Active) {
            if (!Answer(Session, W))
                return false;
            continue;
        }
        if (SliceSpent(Session))
            return false;
        TVoxlin::tag Child;
        std::string_view Rest = std::string_view(W.Body).substr(W.Offset);
        const std::string_view Before = Rest;
        if (!TVoxlin::NextChild(Child, Rest)) {
            // W refers to the front of the list, so its size is needed before the pop.
            Release(Session, W.Body.size());
            Work.pop_front();
            if (Work.empty()) {
                FWork.erase(It);
                return true;
            }
            continue;
        }
        const std::string_view Consumed = Before.substr(0, Before.size() - Rest.size());
        // NextChild moves Rest past the child; the difference in length is what it read. The
        // offset is saved at once, so a child is not handled twice when a later call resumes.
        W.Offset += Consumed.size();
        Session.SliceProduced += ChildCost;
        if (Child.name == "add") {
            const std::string Group = Attribute(Child, "group");
            const std::string User = TVoxlin::Unescape(Child.body);
            if (!Group.empty() && !User.empty() && Group.size() <= TRouter::MaxGroupNameBytes &&
                User.size() <= TRouter::MaxUserNameBytes)
                FDirectory.Add(Session.User, Group, User);
        } else if (Child.name == "get") {
            W.Listing = !HeadHasAttributeText(Consumed, Child.name);
            W.Group = W.Listing ? std::string() : Attribute(Child, "group");
            W.From = 0;
            // A get with too long a group name stays inactive and is passed over without an
            // answer.
            W.Active = W.Listing || W.Group.size() <= TRouter::MaxGroupNameBytes;
        }
    }
    return true;
}

// Appends the entries of the request under way to E while the answer stays
// within RosterAnswerBytes; returns whether the request has none left.
bool TRosterPaginator::Fill(const TSession& Session, TWork& W, std::string& E, std::size_t& Entries)
{
    const std::string Name = W.Listing ? std::string() : TVoxlin::EncodeAttribute(W.Group);
    std::vector<std::string> Names;
    for (;;) {
        Names.clear();
        const std::size_t Got = W.Listing ? FDirectory.Groups(Session.User, W.From, RosterPage, Names)
                                          : FDirectory.Contacts(Session.User, W.Group, W.From, RosterPage, Names);
        for (const std::string& Entry : Names) {
            std::string Item = "<group name='";
            if (W.Listing) {
                Item += TVoxlin::EncodeAttribute(Entry);
                Item += "'/>";
            } else {
                Item += Name;
                Item += "'>";
                Item += TVoxlin::EncodeBody(Entry);
                Item += "</group>";
            }
            // The closing tag is counted in the bound. The first entry goes in whatever its size;
            // otherwise one larger than the bound would be refused on each try and the request
            // would never end.
            if (Entries > 0 && E.size() + Item.size() + Tail.size() > TRouter::RosterAnswerBytes)
                return false;
            E += Item;
            // Only entries appended are counted, so the next answer starts at the one that did not
            // fit.
            ++W.From;
            ++Entries;
        }
        // A short page marks the end: 300 entries come as 256 and 44, while exactly 256 need a
        // second, empty page.
        if (Got < RosterPage)
            return true;
    }
}

// Writes the answers of the roster request under way; false when the slice
// or the output bound stops it first.
bool TRosterPaginator::Answer(TSession& Session, TWork& W)
{
    while (W.Active) {
        // Room for a full answer is asked for before one is built; on a stop, W.From keeps the
        // place.
        if (SliceSpent(Session) || !Session.CanTake(TRouter::RosterAnswerBytes))
            return false;
        std::string E(RosterHead);
        std::size_t Entries = 0;
        const bool Done = Fill(Session, W, E, Entries);
        // A user without groups still gets an empty roster in reply to a listing, but a group
        // without contacts gets no answer.
        if (Entries > 0 || (W.Listing && W.From == 0)) {
            E += Tail;
            Session.Send(E);
        }
        if (Done)
            W.Active = false;
    }
    return true;
}
