#include "TRosterList.h"

#include <QScrollBar>

TRosterList::TRosterList(QWidget* Parent) : QListView(Parent), FRoster(new TRosterModel(this))
{
    setModel(FRoster);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
}

void TRosterList::Follow(const TVoxlin& Engine)
{
    // Scrolling by whole lines, the vertical scroll value is the top row.
    QScrollBar* Scroll = verticalScrollBar();
    const TVoxlin::roster* Current = FRoster->EntryAt(currentIndex().row());
    const TVoxlin::roster* Top = FRoster->EntryAt(Scroll->value());
    if (!FRoster->Update(Engine))
        return;
    if (const int Row = FRoster->RowOf(Current); Row >= 0 && currentIndex().row() != Row)
        setCurrentIndex(FRoster->index(Row));
    if (const int Row = FRoster->RowOf(Top); Row >= 0 && Scroll->value() != Row)
        scrollTo(FRoster->index(Row), QAbstractItemView::PositionAtTop);
}
