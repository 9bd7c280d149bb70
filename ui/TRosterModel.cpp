/*
 * Turns the engine's linked lists of groups and roster entries into rows sorted by group rank.
 * Update first drops everything if the engine or its generation differs, then TakeGroups gives new
 * groups their ranks and TakeEntries collects new entries as (rank, entry) pairs. Place inserts
 * these with row signals, or hands them to Merge inside a reset when they are too scattered;
 * Rebuild starts over from the heads of both lists. FRows, the counts in FGroups, FRowTree and
 * FRowsEndRank describe the same rows and must change together.
 */
#include "TRosterModel.h"

#include "Controls.h"
#include "Identifiers.h"

#include <algorithm>

TRosterModel::TRosterModel(QObject* Parent) : QAbstractListModel(Parent) {}

bool TRosterModel::Current() const
{
    return FEngine && FEngine->RosterGeneration() == FGeneration;
}

void TRosterModel::Forget()
{
    FGroupsStale = false;
    FUnplaced = false;
    FLastEntry = nullptr;
    FLastGroup = nullptr;
    FRows = {};
    // The keys of FRanks are views into the names in FGroups, so they go first. FRowTree keeps its
    // unused slot 0, as the tree counts from 1.
    FRanks.clear();
    FGroups.clear();
    FRowTree.assign(1, 0);
    FRowsEndRank = 0;
    // Only the result is cleared: the names looked for stay, so the search goes on among the
    // entries read after a reset.
    for (TLookOut& Look : FLookOuts)
        Look.found = nullptr;
}

void TRosterModel::Clear()
{
    beginResetModel();
    Forget();
    FEngine = nullptr;
    for (int Slot = 0; Slot < LookOutSlots; ++Slot)
        LookOut(Slot, nullptr);
    endResetModel();
}

void TRosterModel::LookOut(int Slot, const TVoxlin::roster* Entry)
{
    TLookOut& Look = FLookOuts[Slot];
    Look.active = Entry != nullptr;
    Look.group = Entry ? Entry->groupname : std::string();
    Look.user = Entry ? Entry->username : std::string();
    Look.found = nullptr;
}

const TVoxlin::roster* TRosterModel::Found(int Slot) const
{
    return Current() ? FLookOuts[Slot].found : nullptr;
}

bool TRosterModel::Update(const TVoxlin& Engine)
{
    bool Changed = false;
    if (FEngine != &Engine || Engine.RosterGeneration() != FGeneration) {
        Changed = !FRows.empty();
        if (Changed)
            beginResetModel();
        Forget();
        FEngine = &Engine;
        FGeneration = Engine.RosterGeneration();
        if (Changed)
            endResetModel();
    }
    // With stale groups TakeGroups is not called, since FLastGroup belongs to the list before the
    // reset. Otherwise a new group forces a rebuild only if an entry was passed over earlier: that
    // entry lies behind FLastEntry and would not be read again.
    if (FGroupsStale || (TakeGroups() && FUnplaced)) {
        Rebuild();
        return true;
    }
    TBatch Batch;
    TakeEntries(Batch);
    if (Batch.empty())
        return Changed;
    Place(Batch);
    return true;
}

// Takes the groups added to the group list since the last call; true when
// there were any.
bool TRosterModel::TakeGroups()
{
    const TVoxlin::group* Next = FLastGroup ? FLastGroup->next.get() : FEngine->Groups()->next.get();
    bool Taken = false;
    for (; Next; Next = Next->next.get()) {
        FLastGroup = Next;
        // A repeated name keeps the rank of its first appearance.
        if (Next->name.empty() || FRanks.contains(Next->name))
            continue;
        const std::size_t Rank = FGroups.size();
        FGroups.push_back({Next->name, 0});
        FRanks.emplace(FGroups.back().name, Rank);
        // The new node covers the ranks (Index - lowbit, Index - 1], all of
        // them older and already counted.
        const std::size_t Index = Rank + 1;
        // For example, rank 3 gets node 4, which starts as RowsBefore(3) - RowsBefore(0), the rows
        // of ranks 0 to 2. Rank 4 gets node 5, which covers itself alone and starts at 0.
        FRowTree.push_back(RowsBefore(Rank) - RowsBefore(Index - (Index & (~Index + 1))));
        Taken = true;
    }
    return Taken;
}

// Appends the entries added to the roster chain since the last call, with
// the ranks of their groups; entries of no listed group are passed over.
void TRosterModel::TakeEntries(TBatch& Batch)
{
    const TVoxlin::roster* Next = FLastEntry ? FLastEntry->next.get() : FEngine->Roster();
    for (; Next; Next = Next->next.get()) {
        // Moves on even when the entry is passed over below, so each call reads only what was
        // appended since the last one.
        FLastEntry = Next;
        if (Next->groupname.empty())
            continue;
        const auto Found = FRanks.find(Next->groupname);
        if (Found == FRanks.end()) {
            // Entries of "_all" do not count as unplaced; otherwise they would make every later
            // group cause a rebuild.
            FUnplaced = FUnplaced || Next->groupname != "_all";
            continue;
        }
        Batch.emplace_back(Found->second, Next);
        for (TLookOut& Look : FLookOuts)
            if (Look.active && !Look.found && Next->username == Look.user && Next->groupname == Look.group)
                Look.found = Next;
    }
}

// Replaces the rows by what the lists hold now.
void TRosterModel::Rebuild()
{
    beginResetModel();
    Forget();
    // The groups come first, because TakeEntries passes over an entry whose group has no rank yet.
    TakeGroups();
    TBatch Batch;
    TakeEntries(Batch);
    Merge(Batch);
    endResetModel();
}

void TRosterModel::Place(TBatch& Batch)
{
    const auto ByRank = [](const auto& A, const auto& B) { return A.first < B.first; };
    // The sort must be stable: entries of one group keep the order in which they were added.
    if (!std::is_sorted(Batch.begin(), Batch.end(), ByRank))
        std::stable_sort(Batch.begin(), Batch.end(), ByRank);
    // Entries of the last group that has rows, or of a later one, go behind
    // every row: the tail of the batch, inserted as one block.
    const std::size_t LastShown = FRowsEndRank == 0 ? 0 : FRowsEndRank - 1;
    // If ranks 0 to 3 have rows, LastShown is 3, and a batch with ranks 1, 3, 5 has its tail at
    // the 3. Entries of rank 3 can be appended because that group's block ends the list.
    const auto Tail = std::lower_bound(Batch.begin(), Batch.end(), std::pair(LastShown, nullptr),
                                       [](const auto& A, const auto& B) { return A.first < B.first; });
    std::size_t Blocks = 0;
    // Counts the distinct ranks before the tail: ranks 0, 0, 1 make two blocks.
    for (auto I = Batch.begin(); I != Tail; ++I)
        Blocks += I == Batch.begin() || I->first != (I - 1)->first;
    if (Blocks > MaxInsertBlocks) {
        beginResetModel();
        Merge(Batch);
        endResetModel();
        return;
    }
    if (Tail != Batch.end()) {
        const std::size_t Row = FRows.size();
        beginInsertRows({}, static_cast<int>(Row), static_cast<int>(Row + (Batch.end() - Tail) - 1));
        for (auto Run = Tail; Run != Batch.end();) {
            auto End = Run;
            for (; End != Batch.end() && End->first == Run->first; ++End)
                FRows.push_back(End->second);
            // The counts must match FRows before endInsertRows, since views may then ask for rows
            // and RowOf works from the counts.
            AddRows(Run->first, static_cast<std::size_t>(End - Run));
            Run = End;
        }
        endInsertRows();
    }
    // The blocks in the middle from the last to the first, so that each
    // insertion leaves the rows before it, where the earlier blocks go, as
    // they were.
    for (auto Stop = Tail; Stop != Batch.begin();) {
        const std::size_t Rank = (Stop - 1)->first;
        auto Start = Stop - 1;
        while (Start != Batch.begin() && (Start - 1)->first == Rank)
            --Start;
        // The row just behind the group's present block. With 2, 0 and 3 rows in ranks 0 to 2, a
        // new entry of rank 1 goes to row 2.
        const std::size_t Row = RowsBefore(Rank + 1);
        const std::size_t Count = static_cast<std::size_t>(Stop - Start);
        beginInsertRows({}, static_cast<int>(Row), static_cast<int>(Row + Count - 1));
        std::vector<const TVoxlin::roster*> Entries;
        Entries.reserve(Count);
        for (auto I = Start; I != Stop; ++I)
            Entries.push_back(I->second);
        FRows.insert(FRows.begin() + static_cast<std::ptrdiff_t>(Row), Entries.begin(), Entries.end());
        AddRows(Rank, Count);
        endInsertRows();
        Stop = Start;
    }
}

// Merges Batch into the rows in one pass, without telling the views.
void TRosterModel::Merge(TBatch& Batch)
{
    // Rebuild passes the batch in chain order, so it is sorted here; the loop below takes each
    // rank's entries in one run.
    std::stable_sort(Batch.begin(), Batch.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
    std::vector<const TVoxlin::roster*> Rows;
    Rows.reserve(FRows.size() + Batch.size());
    std::size_t Old = 0;
    auto New = Batch.begin();
    for (std::size_t Rank = 0; Rank < FGroups.size(); ++Rank) {
        // Read before AddRows raises it, as it must be the number of old rows to copy. With counts
        // 2 and 1 and one new entry of rank 0, the result is two old rows, the new one, then the
        // last old one.
        const std::size_t Count = FGroups[Rank].rows;
        Rows.insert(Rows.end(), FRows.begin() + static_cast<std::ptrdiff_t>(Old),
                    FRows.begin() + static_cast<std::ptrdiff_t>(Old + Count));
        Old += Count;
        std::size_t Added = 0;
        for (; New != Batch.end() && New->first == Rank; ++New, ++Added)
            Rows.push_back(New->second);
        if (Added)
            AddRows(Rank, Added);
    }
    FRows = std::move(Rows);
}

std::size_t TRosterModel::RowsBefore(std::size_t Rank) const
{
    std::size_t Rows = 0;
    // Each step clears the lowest set bit. RowsBefore(6) adds node 6 (ranks 4 and 5) and node 4
    // (ranks 0 to 3).
    for (std::size_t I = Rank; I > 0; I &= I - 1)
        Rows += FRowTree[I];
    return Rows;
}

void TRosterModel::AddRows(std::size_t Rank, std::size_t Count)
{
    FGroups[Rank].rows += Count;
    FRowsEndRank = std::max(FRowsEndRank, Rank + 1);
    // Each step adds the lowest set bit, reaching every node that covers Rank. With eight groups,
    // rank 2 updates nodes 3, 4 and 8.
    for (std::size_t I = Rank + 1; I < FRowTree.size(); I += I & (~I + 1))
        FRowTree[I] += Count;
}

const TVoxlin::roster* TRosterModel::EntryAt(int Row) const
{
    // An invalid index has row -1, so callers may pass currentIndex().row() unchecked. The test
    // for a negative row must come before the cast to an unsigned type.
    if (!Current() || Row < 0 || static_cast<std::size_t>(Row) >= FRows.size())
        return nullptr;
    return FRows[static_cast<std::size_t>(Row)];
}

int TRosterModel::RowOf(const TVoxlin::roster* Entry) const
{
    // Entry is dereferenced below, so it must be a record of the present generation; Current()
    // compares only the model with the engine and cannot tell an older pointer.
    if (!Entry || !Current())
        return -1;
    const auto Found = FRanks.find(Entry->groupname);
    if (Found == FRanks.end())
        return -1;
    const auto First = FRows.begin() + static_cast<std::ptrdiff_t>(RowsBefore(Found->second));
    const auto Last = First + static_cast<std::ptrdiff_t>(FGroups[Found->second].rows);
    // Only the group's own block is searched, so the cost grows with that group and not with the
    // whole roster.
    const auto At = std::find(First, Last, Entry);
    return At == Last ? -1 : static_cast<int>(At - FRows.begin());
}

int TRosterModel::rowCount(const QModelIndex& Parent) const
{
    return Parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

QVariant TRosterModel::data(const QModelIndex& Index, int Role) const
{
    if (Role != Qt::DisplayRole && Role != LineRole)
        return {};
    const TVoxlin::roster* Entry = EntryAt(Index.row());
    if (!Entry || Index.column() != 0)
        return {};
    if (Role == LineRole)
        return FromWire(Entry->username + " - [" + Entry->groupname + "]");
    return ShownLine(Entry->username, Entry->groupname);
}

namespace {

QString ShownName(std::string_view Name)
{
    if (Name.size() <= TRosterModel::MaxShownBytes)
        return ShownIdentifier(QString::fromUtf8(Name.data(), static_cast<qsizetype>(Name.size())));
    std::size_t Cut = TRosterModel::MaxShownBytes;
    // Name[Cut] is the first byte left out; bytes of the form 10xxxxxx continue a character. If a
    // three-byte character starts at byte 255, Cut goes from 256 to 255 and the whole character is
    // dropped.
    while (Cut > 0 && (static_cast<unsigned char>(Name[Cut]) & 0xC0) == 0x80)
        --Cut; // not inside a UTF-8 sequence
    return ShownIdentifier(QString::fromUtf8(Name.data(), static_cast<qsizetype>(Cut))) + QChar(0x2026);
}

} // namespace

QString TRosterModel::ShownLine(std::string_view User, std::string_view Group)
{
    return ShownName(User) + QStringLiteral(" - [") + ShownName(Group) + QLatin1Char(']');
}
