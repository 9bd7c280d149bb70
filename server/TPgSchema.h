// TPgSchema: the tables several server nodes share in one PostgreSQL
// database, made on first use and migrated step by step.
//
// Tables (schema version 1):
//   accounts  one row per account; its name, its folded key and its
//             look-alike key (TNames) are each unique, so of two nodes making
//             the same or a look-alike name at once, the first commit wins
//             and the other's insert fails with unique_violation (23505).
//   roster    each account's (group, contact) entries, unique per account.
//   mail      messages kept for a user (by name) until written to one of
//             the user's connections: sender, element, size and when it was
//             kept.
//   sessions  one row per logged-in session: its account, its node and when
//             its lease expires; a node renews its rows' leases while it
//             lives, and rows whose lease has expired belong to no one.
//   voxlin_schema  the one row holding the schema version.
// Version 2 adds to mail:
//   done      the node instances (TPgSessions' names) that have written the
//             row to every session of its recipient they hold; empty until
//             one has. A row is deleted once no instance outside done holds
//             a live session of the recipient; the partial index
//             mail_written (rows with done not empty) keeps that sweep
//             cheap, since most rows are either unread or gone.
// Ids. Account and mail ids are not drawn row by row: a node takes a block
// of IdBlock ids at once from the sequence account_ids or mail_ids (nextval
// gives the block's first id) and numbers its new rows from it, so it knows
// a row's id before the row is written, and a batch sent again after a lost
// connection finds its rows by id (ON CONFLICT (id) DO NOTHING) instead of
// keeping them twice. A later block of a sequence lies above every earlier
// one; ids of different nodes interleave, so a reader takes every row of a
// user, not the rows above an id it remembers.
// The roster and sessions of an account go with it.
// Names and elements are text (UTF-8) compared byte for byte (COLLATE "C").
//
// Prepare sends one batch, one transaction: it takes the transaction-level
// advisory lock LockKey (so nodes starting at once migrate one after the
// other; the lock goes with the commit), makes the version table, runs the
// steps from the stored version up to Version, and reads the version back.
// Each step is a statement of its own that does nothing unless the stored
// version is the one it starts from. A database of a newer version is left
// as it is and refused. The batch may run twice (TPgLink sends it again
// after a lost connection): the second run finds the work done.
#pragma once

#include "TPgLink.h"

#include <QString>

#include <cstdint>
#include <functional>

class TPgSchema {
public:
    // The schema this build writes.
    static constexpr int Version = 2;
    // The ids a node takes from a sequence at once (the sequences'
    // INCREMENT BY).
    static constexpr std::int64_t IdBlock = 1024;
    // The advisory lock taken while migrating (any constant all builds
    // share).
    static constexpr std::int64_t LockKey = 0x566f786c696e3031; // "Voxlin01"

    enum class TOutcome {
        Ready,  // the schema is at Version
        Newer,  // the database is of a later version; nothing was changed
        Failed, // a statement failed: Error says which and why
    };
    // Makes or migrates the schema through Link; Done gets the outcome, the
    // version the database holds (0 when unknown) and, unless Ready, the
    // reason.
    using TDone = std::function<void(TOutcome, int Stored, const QString& Error)>;
    static void Prepare(TPgLink& Link, TDone Done);
};
