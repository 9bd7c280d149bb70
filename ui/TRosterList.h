// TRosterList: the main window's roster list, a list view over its own
// TRosterModel that follows one protocol component.
//
// Following keeps what the user chose: after an update, the current line
// and the line at the top of the view stay where they still exist, also when
// lines were inserted above them. The view lays out in batches, during which
// its scroll range is short for a while; the top line is put back when the
// layout is done, unless the user has scrolled or moved in the list since.
#pragma once

#include "TRosterModel.h"

#include <QListView>

class TRosterList : public QListView {
    Q_OBJECT

public:
    // A single-selection, read-only list whose vertical scroll moves by whole
    // lines. The model belongs to the list.
    explicit TRosterList(QWidget* Parent = nullptr);

    TRosterModel* Roster() const { return FRoster; }
    // Brings the lines in line with Engine's lists (TRosterModel::Update),
    // keeping the current line and the line at the top.
    void Follow(const TVoxlin& Engine);
    // Engine's group list has been reset (TRosterModel::GroupsReset), as
    // the start of a fetch: the current line and the top line are looked out
    // for, and put back when the fetch lists them again, unless the user has
    // moved in the list meanwhile.
    void GroupsReset();
    // Removes every line.
    void Clear();
    // The number of lines.
    int count() const { return FRoster->rowCount(); }

protected:
    void updateGeometries() override;
    void currentChanged(const QModelIndex& Current, const QModelIndex& Previous) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void wheelEvent(QWheelEvent* Event) override;

private:
    // The user moved in the list: what Follow would keep is forgotten.
    void UserMoved();
    // Scrolls so that FTop is the top line, when it still has a row that the
    // scroll range reaches.
    void KeepTop();

    TRosterModel* FRoster;
    // The line to keep at the top, of the model's generation FTopGeneration;
    // null when there is none or the user has moved since.
    const TVoxlin::roster* FTop = nullptr;
    std::size_t FTopGeneration = 0;
    bool FFollowing = false;
};
