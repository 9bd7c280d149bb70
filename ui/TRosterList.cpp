#include "TRosterList.h"

#include <QScrollBar>

TRosterList::TRosterList(QWidget* Parent) : QListView(Parent), FRoster(new TRosterModel(this))
{
    setModel(FRoster);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this] { FTop = nullptr; });
}

void TRosterList::Follow(const TVoxlin& Engine)
{
    // Scrolling by whole lines, the vertical scroll value is the top row.
    const std::size_t Generation = FRoster->Generation();
    const TVoxlin::roster* Current = FRoster->EntryAt(currentIndex().row());
    const TVoxlin::roster* Top = FRoster->EntryAt(verticalScrollBar()->value());
    if (!FRoster->Update(Engine))
        return;
    FTop = nullptr;
    if (FRoster->Generation() != Generation)
        return; // the records read above have gone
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
    FTopGeneration = Generation;
    KeepTop();
}

void TRosterList::Clear()
{
    FTop = nullptr;
    FRoster->Clear();
}

void TRosterList::KeepTop()
{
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
        FTop = nullptr;
    QListView::currentChanged(Current, Previous);
}

void TRosterList::keyPressEvent(QKeyEvent* Event)
{
    FTop = nullptr;
    QListView::keyPressEvent(Event);
}

void TRosterList::wheelEvent(QWheelEvent* Event)
{
    FTop = nullptr;
    QListView::wheelEvent(Event);
}
