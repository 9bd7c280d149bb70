/*
 * Keeps the current line and the top line of a list view in place while its model takes in new
 * entries. Follow reads both records before the update and puts them back after it: the current
 * line at once, the top line through KeepTop, which updateGeometries calls again after a layout.
 * GroupsReset has the model look for the same two lines by name, in slots 0 and 1. UserMoved
 * cancels all of this, and FFollowing keeps changes made by Follow itself from counting as the
 * user's.
 */
#include "TRosterList.h"

#include <QScrollBar>

TRosterList::TRosterList(QWidget* Parent) : QListView(Parent), FRoster(new TRosterModel(this))
{
    setModel(FRoster);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    // actionTriggered comes from the user's actions on the scroll bar, not from setValue, so
    // KeepTop does not cancel itself.
    connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this] { UserMoved(); });
}

void TRosterList::Follow(const TVoxlin& Engine)
{
    // Scrolling by whole lines, the vertical scroll value is the top row.
    const std::size_t Generation = FRoster->Generation();
    const TVoxlin::roster* Current = FRoster->EntryAt(currentIndex().row());
    // A top line still to be put back (the range did not reach it yet) wins
    // over the line the scroll shows.
    const TVoxlin::roster* Top = FTop && FTopGeneration == Generation
                                     ? FTop
                                     : FRoster->EntryAt(verticalScrollBar()->value());
    FFollowing = true;
    const bool Changed = FRoster->Update(Engine);
    FFollowing = false;
    if (!Changed)
        return;
    FTop = nullptr;
    if (FRoster->Generation() != Generation)
        Current = Top = nullptr; // the records read above have gone
    for (const TVoxlin::roster** Kept : {&Current, &Top}) {
        const int Slot = Kept == &Current ? 0 : 1;
        // A line found again by name replaces the record read before the update. Its slot is then
        // freed, so that a later update does not move the list to it once more.
        if (const TVoxlin::roster* Found = FRoster->Found(Slot)) {
            *Kept = Found;
            FRoster->LookOut(Slot, nullptr);
        }
    }
    if (const int Row = FRoster->RowOf(Current); Row >= 0 && currentIndex().row() != Row) {
        // Put back without scrolling to it: the top line decides the scroll.
        FFollowing = true;
        const bool Scrolls = hasAutoScroll();
        setAutoScroll(false);
        setCurrentIndex(FRoster->index(Row));
        setAutoScroll(Scrolls);
        FFollowing = false;
    }
    FTop = Top;
    FTopGeneration = FRoster->Generation();
    KeepTop();
}

void TRosterList::GroupsReset()
{
    // The model copies the names here, while the records can still be read.
    FRoster->LookOut(0, FRoster->EntryAt(currentIndex().row()));
    FRoster->LookOut(1, FRoster->EntryAt(verticalScrollBar()->value()));
    FRoster->GroupsReset();
}

void TRosterList::UserMoved()
{
    FTop = nullptr;
    FRoster->LookOut(0, nullptr);
    FRoster->LookOut(1, nullptr);
}

void TRosterList::Clear()
{
    FTop = nullptr;
    FRoster->Clear();
}

void TRosterList::KeepTop()
{
    // FTop stays set after it is put back, so later layouts hold it too. A row beyond the scroll
    // maximum waits for the next layout.
    if (!FTop || FRoster->Generation() != FTopGeneration)
        return;
    QScrollBar* Scroll = verticalScrollBar();
    const int Row = FRoster->RowOf(FTop);
    if (Row < 0)
        FTop = nullptr;
    else if (Row <= Scroll->maximum() && Scroll->value() != Row)
        Scroll->setValue(Row);
}

void TRosterList::updateGeometries()
{
    QListView::updateGeometries();
    KeepTop();
}

void TRosterList::currentChanged(const QModelIndex& Current, const QModelIndex& Previous)
{
    if (!FFollowing)
        UserMoved();
    QListView::currentChanged(Current, Previous);
}

void TRosterList::keyPressEvent(QKeyEvent* Event)
{
    UserMoved();
    QListView::keyPressEvent(Event);
}

void TRosterList::wheelEvent(QWheelEvent* Event)
{
    UserMoved();
    QListView::wheelEvent(Event);
}
