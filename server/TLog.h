// TLog: the server's log: one line per event on standard error, each with its
// level, for an admin to read or the journal to keep.
//
// A line reads "voxlin-server: LEVEL: TEXT" (LEVEL one of error, warning,
// info, debug). When standard error is the journal's stream (JOURNAL_STREAM
// names its device and inode), each line starts with the journal's priority
// prefix, <3> for error, <4> warning, <6> info and <7> debug, so that
// `journalctl -p` filters them. Lines below the level set are not written.
//
// Lines are written in order by a thread of the log's own, each with one
// write(2), so that a standard error that does not keep up (a full pipe, a
// slow journal) never stalls the caller: at most MaxQueuedBytes wait to be
// written, a line beyond that is dropped, and the count of dropped lines is
// written as a warning before the next line that is. Control characters in
// TEXT (a peer's bytes in a refused name) are written as \xNN, so that one
// event is always one line.
//
// What is logged is the caller's choice, with one rule kept by every caller:
// no password, message text or subject is ever logged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace TLog {

enum class TLevel { Error = 3, Warning = 4, Info = 6, Debug = 7 };

constexpr std::size_t MaxQueuedBytes = 1024 * 1024;

// Info until set. Not meant to change while other threads log.
void SetLevel(TLevel Level);
TLevel Level();
inline bool Enabled(TLevel At) { return static_cast<int>(At) <= static_cast<int>(Level()); }

// The level named Name ("error", "warning", "info", "debug"); false when
// Name names none.
bool Parse(std::string_view Name, TLevel& Level);

// The line for Text at Level, with its journal prefix when Journal is set.
std::string Format(TLevel Level, std::string_view Text, bool Journal);

// Writes Text at Level when the level set allows it.
void Write(TLevel Level, std::string_view Text);
inline void Error(std::string_view Text) { Write(TLevel::Error, Text); }
inline void Warning(std::string_view Text) { Write(TLevel::Warning, Text); }
inline void Info(std::string_view Text) { Write(TLevel::Info, Text); }
inline void Debug(std::string_view Text) { Write(TLevel::Debug, Text); }

// Waits until every line queued has been written, or TimeoutMs have passed
// (before the process ends).
void Flush(int TimeoutMs = 1000);

} // namespace TLog
