// The roster and group chains, their indexes and the roster requests.
#include "TVoxlin.h"
#include "TVoxlinText.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

using voxlin_text::Attr;
using voxlin_text::Body;
using voxlin_text::CountWork;
using voxlin_text::SameText;

namespace {

// Finds the slot that holds an item matching Name (Match) or, failing that,
// the empty slot where it would go. Slots is a power of two in size and
// never full.
template <class Slot, class Match>
Slot& Probe(std::vector<Slot>& Slots, std::size_t Hash, Match&& Matches)
{
    const std::size_t mask = Slots.size() - 1;
    for (std::size_t i = Hash & mask;; i = (i + 1) & mask) {
        CountWork(1);
        Slot& slot = Slots[i];
        // The full hashes are compared first, so the match runs only when they agree. An empty
        // slot ends the search, which holds because items are never taken out of a table singly.
        if (!slot.item || (slot.hash == Hash && Matches(*slot.item)))
            return slot;
    }
}

// Makes room for one more item in a table that holds Count: it stays at
// most half full.
template <class Slot>
void Reserve(std::vector<Slot>& Slots, std::size_t Count)
{
    // A table of 16 accepts its eighth item (8 * 2 = 16) and doubles to 32 for the ninth. An empty
    // table starts at 16, which keeps the size a power of two.
    if ((Count + 1) * 2 <= Slots.size())
        return;
    std::vector<Slot> old(std::max<std::size_t>(16, Slots.size() * 2));
    old.swap(Slots);
    CountWork(old.size());
    const std::size_t mask = Slots.size() - 1;
    for (const Slot& slot : old) {
        if (!slot.item)
            continue;
        std::size_t i = slot.hash & mask;
        // The old items are already distinct, so each one needs only the next empty slot and no
        // comparison.
        while (Slots[i].item) {
            i = (i + 1) & mask;
            CountWork(1);
        }
        Slots[i] = slot;
    }
}

constexpr std::uint64_t UserSlot(std::uint32_t Hash, std::size_t Entry)
{
    // The entry number fills the upper half and the hash the lower. One is added to the number
    // because zero marks an empty slot: entry 0 with hash 0 would otherwise look empty. Entry 0
    // with hash 5 becomes 0x100000005.
    return static_cast<std::uint64_t>(Entry + 1) << 32 | Hash;
}

void PlaceUser(std::vector<std::uint64_t>& Slots, std::uint64_t Slot)
{
    const std::size_t mask = Slots.size() - 1;
    // The cast drops the entry number and leaves the hash, so the walk starts at the slot where
    // Contains starts.
    std::size_t i = static_cast<std::uint32_t>(Slot) & mask;
    while (Slots[i]) {
        i = (i + 1) & mask;
        CountWork(1);
    }
    Slots[i] = Slot;
}

} // namespace

namespace {

constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;

} // namespace

// The key is drawn anew in each process, so a hash is good only within the run that made it and
// must not be stored or sent.
std::size_t TVoxlin::HashName(std::string_view Name)
{
    // One multiply per eight bytes, then a final mix that spreads every bit
    // into the low bits the tables index by.
    // Made at the first use, so that a component built while the program's
    // statics are still being made hashes as every later one does.
    static const std::uint64_t kHashKey = [] {
        std::random_device entropy;
        return (static_cast<std::uint64_t>(entropy()) << 32 | entropy()) | 1;
    }();
    CountWork(Name.size());
    // The length goes into the start value because the last bytes are padded with zeros: "a" and
    // "a\0" fill the same word but start differently.
    std::uint64_t h = kHashKey ^ Name.size();
    const char* p = Name.data();
    std::size_t n = Name.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * kMultiplier;
        // A multiplication carries only upward, so the high bits are folded down before the next
        // word comes in.
        h ^= h >> 29;
    }
    if (n > 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, n);
        h = (h ^ word) * kMultiplier;
    }
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

// A small group has no table and its entries are walked. Once Add has built the table, only that
// is searched. Hash must be the low 32 bits of HashName(User).
bool TVoxlin::TGroupIndex::Contains(std::string_view User, std::uint32_t Hash) const
{
    if (userSlots.empty()) {
        for (const roster* entry : entries) {
            CountWork(1);
            if (entry->username == User)
                return true;
        }
        return false;
    }
    const std::size_t mask = userSlots.size() - 1;
    for (std::size_t i = Hash & mask; userSlots[i]; i = (i + 1) & mask) {
        CountWork(1);
        // Taking one off the upper half undoes the shift made by UserSlot and gives the position
        // in entries.
        if (static_cast<std::uint32_t>(userSlots[i]) == Hash && entries[(userSlots[i] >> 32) - 1]->username == User)
            return true;
    }
    return false;
}

// Does not look for duplicates, so the caller asks Contains first. Only the pointer is kept: the
// record must stay alive in the roster chain as long as this index.
void TVoxlin::TGroupIndex::Add(const roster* Entry, std::uint32_t Hash)
{
    entries.push_back(Entry);
    if (entries.size() <= kLinearUsers)
        return;
    // The new entry is counted already. A table of 32 that holds 16 entries grows to 64 with the
    // next one, since 17 * 2 exceeds 32.
    if (entries.size() * 2 > userSlots.size()) {
        std::vector<std::uint64_t> old(std::max<std::size_t>(32, userSlots.size() * 2));
        old.swap(userSlots);
        CountWork(old.size() + entries.size());
        if (old.empty()) { // the group has just outgrown its walk
            // No hashes were kept while the group was walked, so they are computed here. The loop
            // stops short of the newest entry, which is placed below with the hash passed in.
            for (std::size_t e = 0; e + 1 < entries.size(); ++e)
                PlaceUser(userSlots, UserSlot(static_cast<std::uint32_t>(HashName(entries[e]->username)), e));
        }
        for (const std::uint64_t slot : old)
            if (slot)
                PlaceUser(userSlots, slot);
    }
    PlaceUser(userSlots, UserSlot(Hash, entries.size() - 1));
}

// The indexes point into the roster chain, and the slots and FLastGroup point to the indexes, so
// all of them are dropped before the chain. The fresh empty head gives FRosterTail a record to
// append to.
void TVoxlin::ResetRoster()
{
    FGroupIndexes.clear();
    FGroupIndexSlots = {};
    FLastGroup = nullptr;
    FRoster.reset(); // each record releases the rest of its chain without recursion
    FRoster = std::make_unique<roster>();
    FRosterTail = FRoster.get();
    ++FRosterGeneration;
}

void TVoxlin::ResetGroups()
{
    FGroupNameSlots = {};
    FGroupNameCount = 0;
    // Makes the listedIn mark of every existing index stale, so the next entry of a group puts its
    // name back on the list.
    ++FGroupsGeneration;
    // AddEntry checks listedIn only when the group changes. Were the last group kept, further
    // entries of it would never list its name again.
    FLastGroup = nullptr;
    FGroups.reset();
    FGroups = std::make_unique<group>();
    FGroupsTail = FGroups.get();
}

void TVoxlin::AddGroupHashed(std::string_view Name, std::size_t Hash)
{
    // The empty name is the head's; "_all" is never a group of its own.
    if (Name.empty() || Name == "_all")
        return;
    // Room is made before the search, since growing would move the slots and spoil the position
    // that the loop finds.
    Reserve(FGroupNameSlots, FGroupNameCount);
    const bool isShort = Name.size() <= sizeof(TGroupNameSlot::text);
    const std::size_t mask = FGroupNameSlots.size() - 1;
    std::size_t i = Hash & mask;
    for (; FGroupNameSlots[i].item; i = (i + 1) & mask) {
        CountWork(1);
        const TGroupNameSlot& slot = FGroupNameSlots[i];
        if (slot.hash != Hash)
            continue;
        // A short name is compared with the copy in the slot itself, which saves a read of the
        // group record.
        if (isShort ? slot.size == Name.size() && SameText({slot.text, slot.size}, Name)
                    : slot.size == kLongName && SameText(slot.item->name, Name))
            return;
    }
    FGroupsTail->next = std::make_unique<group>();
    FGroupsTail = FGroupsTail->next.get();
    FGroupsTail->name.assign(Name);
    TGroupNameSlot& slot = FGroupNameSlots[i];
    slot.hash = Hash;
    slot.item = FGroupsTail;
    slot.size = isShort ? static_cast<unsigned char>(Name.size()) : kLongName;
    if (isShort)
        std::memcpy(slot.text, Name.data(), Name.size());
    ++FGroupNameCount;
}

void TVoxlin::AddGroup(AnsiString Name)
{
    AddGroupHashed(Name, HashName(Name));
}

TVoxlin::TGroupIndex* TVoxlin::FindGroupIndex(std::string_view Name, std::size_t Hash) const
{
    // With no slots, the mask below would wrap around and the first read would be out of bounds.
    if (FGroupIndexSlots.empty())
        return nullptr;
    const std::size_t mask = FGroupIndexSlots.size() - 1;
    for (std::size_t i = Hash & mask; FGroupIndexSlots[i].item; i = (i + 1) & mask) {
        CountWork(1);
        if (FGroupIndexSlots[i].hash == Hash && SameText(FGroupIndexSlots[i].item->name, Name))
            return FGroupIndexSlots[i].item;
    }
    return nullptr;
}

void TVoxlin::PrefetchEntry(TEntry& Entry) const
{
    // An index, once made, lasts until the roster is reset, which no entry
    // added before this one can do.
    TGroupIndex* index = FLastGroup;
    if (!index || index->hash != Entry.groupHash || !SameText(index->name, Entry.group)) {
        // A change of group reads the group names as well: ask for that slot
        // now, so that both reads from memory overlap.
        if (!FGroupNameSlots.empty())
            __builtin_prefetch(&FGroupNameSlots[Entry.groupHash & (FGroupNameSlots.size() - 1)]);
        index = FindGroupIndex(Entry.group, Entry.groupHash);
    }
    // Null here is not final: DispatchRoster calls this before it adds the pending entry, which
    // may create the very group. AddEntry therefore looks again when it finds null.
    Entry.index = index;
    if (index && !index->userSlots.empty())
        __builtin_prefetch(&index->userSlots[Entry.userHash & (index->userSlots.size() - 1)]);
}

void TVoxlin::AddEntry(std::string_view Group, std::string_view User)
{
    AddEntry({Group, User, HashName(Group), static_cast<std::uint32_t>(HashName(User))});
}

// Appends the pair unless its group already holds the user. The views are copied into the new
// record, so they need to last only for this call.
void TVoxlin::AddEntry(const TEntry& Entry)
{
    const std::string_view Group = Entry.group, User = Entry.user;
    const std::size_t groupHash = Entry.groupHash;
    const std::uint32_t userHash = Entry.userHash;
    if (Group.empty() && User.empty())
        return; // the head's pair
    TGroupIndex* index =
        FLastGroup && FLastGroup->hash == groupHash && SameText(FLastGroup->name, Group) ? FLastGroup : nullptr;
    const bool sameGroup = index != nullptr;
    if (!sameGroup)
        index = Entry.index ? Entry.index : FindGroupIndex(Group, groupHash);
    if (index && index->Contains(User, userHash))
        return;
    FRosterTail->next = std::make_unique<roster>();
    roster* entry = FRosterTail->next.get();
    FRosterTail = entry;
    entry->groupname.assign(Group);
    entry->username.assign(User);
    if (!index) {
        // The slots, FLastGroup and prefetched entries keep the address of this element, so
        // FGroupIndexes must be a container that does not move its elements when it grows.
        index = &FGroupIndexes.emplace_back();
        index->name = entry->groupname;
        index->hash = groupHash;
        // The new index is already in FGroupIndexes, hence the one taken off the count.
        Reserve(FGroupIndexSlots, FGroupIndexes.size() - 1);
        // The lookup above found no such group, so nothing needs to match and the probe runs on to
        // the first empty slot.
        Probe(FGroupIndexSlots, groupHash, [](const TGroupIndex&) { return false; }) = {groupHash, index};
    }
    index->Add(entry, userHash);
    if (!sameGroup) {
        FLastGroup = index;
        // A group is offered to the name list once per generation, which spares the name lookup
        // when entries of several groups alternate.
        if (index->listedIn != FGroupsGeneration) {
            AddGroupHashed(entry->groupname, groupHash);
            index->listedIn = FGroupsGeneration;
        }
    }
}

void TVoxlin::AddRosterEntry(AnsiString Group, AnsiString User)
{
    AddEntry(Group, User);
}

void TVoxlin::GetGroups(TStringList& List) const
{
    // Starts after the head, whose name is empty.
    for (const group* g = FGroups->next.get(); g; g = g->next.get())
        List.push_back(g->name);
}

// Appends to List without clearing it, in the order the users were added. An unknown group adds
// nothing, and neither does the empty name, even if users without a group are stored.
void TVoxlin::GetGroupUsers(const AnsiString& Group, TStringList& List) const
{
    if (Group.empty())
        return;
    if (const TGroupIndex* index = FindGroupIndex(Group, HashName(Group)))
        for (const roster* entry : index->entries)
            List.push_back(entry->username);
}

void TVoxlin::RequestGroups()
{
    // The names are forgotten before the request goes out; the reply fills the list again through
    // DispatchRoster.
    ResetGroups();
    FOutputBuffer += "<j type='roster'><get/></j>";
    FlushOutput();
}

void TVoxlin::RequestGroupRosters()
{
    ResetRoster();
    // Starts at the head, unlike GetGroups, so the first request carries the empty group name.
    // With groups "a" and "b", three requests leave in one flush.
    for (const group* g = FGroups.get(); g; g = g->next.get()) {
        FOutputBuffer += "<j type='roster'><get group='";
        Attr(FOutputBuffer, g->name) += "'/></j>";
    }
    FlushOutput();
}

// The local roster is not changed here. The second element asks for the group again, and the user
// appears once a reply with the new entry has been dispatched.
void TVoxlin::AddToRoster(AnsiString Group, AnsiString User)
{
    std::string& out = FOutputBuffer;
    out += "<j type='roster'><add group='";
    Attr(out, Group) += "'>";
    Body(out, User) += "</add></j><j type='roster'><get group='";
    Attr(out, Group) += "'/></j>";
    FlushOutput();
}
