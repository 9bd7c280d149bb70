// TRosterModel: the roster lines of the main window, one row per roster
// entry, as a list model over the protocol component's roster chain.
//
// The rows are those a rebuild from GetGroups and GetGroupUsers gives, in the
// same order: group by group in the order of the group list, each group's
// users in the order they were added. A row's text is the user, " - [", the
// group and "]", user and group each in its display form (ShownIdentifier).
//
// Ownership and lifetime: the model keeps no texts of its own, only pointers
// to the component's roster records, which stay valid until the roster chain
// is next reset (TVoxlin::RosterGeneration). Every read of a record checks
// the generation first, so a row whose record has gone reads as empty text,
// never as freed memory, until the next Update or Clear drops it.
//
// Cost: Update costs what was added since the last Update (with a log factor
// in the number of groups), not what the roster holds. The rows of a group
// added in the middle are inserted in the middle, as one block per group, so
// the view keeps its selection and its scroll position; only an update that
// touches more than MaxInsertBlocks groups above the last one merges the rows
// in one pass and resets the model instead.
#pragma once

#include "TVoxlin.h"

#include <QAbstractListModel>

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TRosterModel : public QAbstractListModel {
    Q_OBJECT

public:
    // Beyond this many blocks of rows to insert above the end in one Update,
    // the rows are merged in one pass and the model is reset.
    static constexpr std::size_t MaxInsertBlocks = 8;
    // The row's line as received, without display marks (wire text read as
    // UTF-8), whole.
    static constexpr int LineRole = Qt::UserRole;
    // A shown line holds at most this many bytes of each name (cut at a
    // character boundary, then "…"): the row shows about a dozen characters,
    // and a name of megabytes would otherwise be laid out at every paint.
    static constexpr std::size_t MaxShownBytes = 256;

    // The shown line of User in Group: each name in its display form
    // (ShownIdentifier, at most MaxShownBytes of it), joined as
    // "user - [group]".
    static QString ShownLine(std::string_view User, std::string_view Group);

    explicit TRosterModel(QObject* Parent = nullptr);

    // Brings the rows in line with Engine's lists: places the entries added
    // since the last Update. When the roster chain has been reset since, or
    // the model was told of a reset of the group list, the rows are replaced
    // by what the lists hold now (a model reset). Engine must outlive the
    // rows; the model follows one component at a time. Returns whether the
    // rows changed.
    bool Update(const TVoxlin& Engine);
    // The component's group list has been reset (RequestGroups): the rows
    // stay as they are until the next Update, which rebuilds them.
    void GroupsReset() { FGroupsStale = true; }
    // Drops every row (a model reset), forgets the component and stops
    // looking out.
    void Clear();

    // Lines to look out for in later updates, across resets of the roster:
    // a fetch after Get Groups lists the same lines again. LookOut copies the
    // group and user of Entry (a record of the model's current generation)
    // into Slot, or stops looking when Entry is null; Found gives the first
    // entry with that group and user that an Update has added since, null
    // before, valid while Generation() holds.
    static constexpr int LookOutSlots = 2;
    void LookOut(int Slot, const TVoxlin::roster* Entry);
    const TVoxlin::roster* Found(int Slot) const;

    // The roster generation (TVoxlin::RosterGeneration) of the records
    // behind the rows: a record read from the model is valid while the model
    // and the component both still give this value.
    std::size_t Generation() const { return FGeneration; }
    // The record of Row, or null when Row is out of range or its record has
    // gone with a reset of the roster chain.
    const TVoxlin::roster* EntryAt(int Row) const;
    // The row of Entry, or -1 when it has none.
    int RowOf(const TVoxlin::roster* Entry) const;
    // Rows whose record has gone count until the next Update or Clear.
    int rowCount(const QModelIndex& Parent = {}) const override;
    // Qt::DisplayRole: the shown line (ShownLine); LineRole: the line as
    // received.
    QVariant data(const QModelIndex& Index, int Role = Qt::DisplayRole) const override;

private:
    // One group of the group list, in its order.
    struct TGroup {
        std::string name;
        std::size_t rows = 0;
    };
    using TBatch = std::vector<std::pair<std::size_t, const TVoxlin::roster*>>; // (rank, entry)
    bool Current() const;
    void Forget();
    bool TakeGroups();
    void TakeEntries(TBatch& Batch);
    void Rebuild();
    void Place(TBatch& Batch);
    void Merge(TBatch& Batch);
    std::size_t RowsBefore(std::size_t Rank) const;
    void AddRows(std::size_t Rank, std::size_t Count);

    const TVoxlin* FEngine = nullptr;
    std::size_t FGeneration = 0;
    bool FGroupsStale = false;
    // The last roster and group records taken; null before the first.
    const TVoxlin::roster* FLastEntry = nullptr;
    const TVoxlin::group* FLastGroup = nullptr;
    // The rows' records, in row order.
    std::vector<const TVoxlin::roster*> FRows;
    // An entry was passed over because its group was not (yet) in the group
    // list; a group added later makes the next Update rebuild.
    bool FUnplaced = false;
    std::deque<TGroup> FGroups; // by rank; a deque, so that FRanks' views stay put
    std::unordered_map<std::string_view, std::size_t> FRanks;
    std::size_t FRowsEndRank = 0; // one past the highest rank that has rows
    struct TLookOut {
        bool active = false;
        std::string group, user;
        const TVoxlin::roster* found = nullptr;
    };
    TLookOut FLookOuts[LookOutSlots];
    // Row counts by group rank as a Fenwick tree (1-based), for the row where
    // a group's block ends.
    std::vector<std::size_t> FRowTree;
};
