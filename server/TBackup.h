// TBackup: a consistent copy of a server's database while the server runs
// and writes.
//
// The copy is made by SQLite itself (VACUUM INTO) from one read transaction,
// so it holds exactly what was committed when it began: every message whose
// acceptance the server had acknowledged by then. It is never a copy of the
// file: the database and its write-ahead log copied apart make a corrupt
// backup. The server's writes go on meanwhile (a reader does not block a
// writer in WAL mode).
//
// The copy is written to a temporary file beside the destination (owner-only),
// checked with PRAGMA integrity_check, synced, and only then renamed over the
// destination, so that the destination is either the old file or a whole,
// checked new one.
#pragma once

#include <QString>

namespace TBackup {

// Copies the database at Database to Destination; empty text when done,
// otherwise a one-line reason (and Destination is untouched).
QString Make(const QString& Database, const QString& Destination);

} // namespace TBackup
