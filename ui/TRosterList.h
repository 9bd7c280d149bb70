// TRosterList: the main window's roster list, a list view over its own
// TRosterModel that follows one protocol component.
//
// Following keeps what the user chose: after an update, the current line
// and the line at the top of the view stay where they still exist, also when
// lines were inserted above them.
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
    // Engine's group list has been reset (TRosterModel::GroupsReset).
    void GroupsReset() { FRoster->GroupsReset(); }
    // Removes every line.
    void Clear() { FRoster->Clear(); }
    // The number of lines.
    int count() const { return FRoster->rowCount(); }

private:
    TRosterModel* FRoster;
};
