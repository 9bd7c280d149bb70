// The roster and group chains, their indexes and the roster requests.
#include "TVoxlin.h"
#include "TVoxlinText.h"

#include <algorithm>
#include <string>

using voxlin_text::Attr;
using voxlin_text::Body;

namespace {

std::size_t PairHash(std::size_t GroupHash, std::string_view User)
{
    const std::size_t h = std::hash<std::string_view>{}(User);
    return h ^ (GroupHash + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

} // namespace

void TVoxlin::ResetRoster()
{
    FRosterIndex.clear();
    FLastGroup = {};
    FPairSlots = {};
    FPairCount = 0;
    FRoster.reset(); // each record releases the rest of its chain without recursion
    FRoster = std::make_unique<roster>();
    FRosterTail = FRoster.get();
    ++FRosterGeneration;
}

void TVoxlin::ResetGroups()
{
    FGroupNames.clear();
    FLastGroup = {};
    FGroups.reset();
    FGroups = std::make_unique<group>();
    FGroupsTail = FGroups.get();
}

void TVoxlin::AddGroup(AnsiString Name)
{
    // The empty name is the head's; "_all" is never a group of its own.
    if (Name.empty() || Name == "_all" || FGroupNames.contains(Name))
        return;
    FGroupsTail->next = std::make_unique<group>();
    FGroupsTail = FGroupsTail->next.get();
    FGroupsTail->name = std::move(Name);
    FGroupNames.insert(FGroupsTail->name);
}

bool TVoxlin::FindPair(std::size_t Hash, std::string_view Group, std::string_view User) const
{
    if (FPairSlots.empty())
        return false;
    const std::size_t mask = FPairSlots.size() - 1;
    for (std::size_t i = Hash & mask; FPairSlots[i].entry; i = (i + 1) & mask) {
        const TPairSlot& slot = FPairSlots[i];
        if (slot.hash == Hash && slot.entry->username == User && slot.entry->groupname == Group)
            return true;
    }
    return false;
}

void TVoxlin::InsertPair(std::size_t Hash, const roster* Entry)
{
    if ((FPairCount + 1) * 2 > FPairSlots.size()) {
        std::vector<TPairSlot> old(std::max<std::size_t>(64, FPairSlots.size() * 2));
        old.swap(FPairSlots);
        const std::size_t mask = FPairSlots.size() - 1;
        for (const TPairSlot& slot : old) {
            if (!slot.entry)
                continue;
            std::size_t i = slot.hash & mask;
            while (FPairSlots[i].entry)
                i = (i + 1) & mask;
            FPairSlots[i] = slot;
        }
    }
    const std::size_t mask = FPairSlots.size() - 1;
    std::size_t i = Hash & mask;
    while (FPairSlots[i].entry)
        i = (i + 1) & mask;
    FPairSlots[i] = {Hash, Entry};
    ++FPairCount;
}

void TVoxlin::AddRosterEntry(AnsiString Group, AnsiString User)
{
    if (Group.empty() && User.empty())
        return; // the head's pair
    const bool sameGroup = FLastGroup.users && FLastGroup.name == Group;
    const std::size_t groupHash = sameGroup ? FLastGroup.hash : std::hash<std::string_view>{}(Group);
    const std::size_t hash = PairHash(groupHash, User);
    if (FindPair(hash, Group, User))
        return;
    FRosterTail->next = std::make_unique<roster>();
    roster* entry = FRosterTail->next.get();
    FRosterTail = entry;
    entry->groupname = std::move(Group);
    entry->username = std::move(User);
    InsertPair(hash, entry);
    if (!sameGroup) {
        auto found = FRosterIndex.try_emplace(entry->groupname).first;
        FLastGroup = {found->first, groupHash, &found->second};
        if (!FGroupNames.contains(entry->groupname))
            AddGroup(entry->groupname);
    }
    FLastGroup.users->entries.push_back(entry);
}

void TVoxlin::GetGroups(TStringList& List) const
{
    for (const group* g = FGroups->next.get(); g; g = g->next.get())
        List.push_back(g->name);
}

void TVoxlin::GetGroupUsers(const AnsiString& Group, TStringList& List) const
{
    if (Group.empty())
        return;
    const auto found = FRosterIndex.find(Group);
    if (found == FRosterIndex.end())
        return;
    for (const roster* entry : found->second.entries)
        List.push_back(entry->username);
}

void TVoxlin::RequestGroups()
{
    ResetGroups();
    FOutputBuffer += "<j type='roster'><get/></j>";
    FlushOutput();
}

void TVoxlin::RequestGroupRosters()
{
    ResetRoster();
    for (const group* g = FGroups.get(); g; g = g->next.get()) {
        FOutputBuffer += "<j type='roster'><get group='";
        Attr(FOutputBuffer, g->name) += "'/></j>";
    }
    FlushOutput();
}

void TVoxlin::AddToRoster(AnsiString Group, AnsiString User)
{
    std::string& out = FOutputBuffer;
    out += "<j type='roster'><add group='";
    Attr(out, Group) += "'>";
    Body(out, User) += "</add></j><j type='roster'><get group='";
    Attr(out, Group) += "'/></j>";
    FlushOutput();
}
