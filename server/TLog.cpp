/*
 * Formats log lines, queues them in memory and writes them to standard error from one background
 * thread. Write filters by level, then under the queue's mutex starts the thread on first use,
 * formats the line and either queues it or counts it as dropped. Run takes the whole queue at once
 * and writes it with the mutex released, so a blocked write holds up that thread and not the
 * callers. Flush waits on the same queue.
 */
#include "TLog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::atomic<TLog::TLevel> CurrentLevel{TLog::TLevel::Info};

const char* NameOf(TLog::TLevel Level)
{
    switch (Level) {
    case TLog::TLevel::Error:
        return "error";
    case TLog::TLevel::Warning:
        return "warning";
    case TLog::TLevel::Info:
        return "info";
    case TLog::TLevel::Debug:
        return "debug";
    }
    return "info";
}

// Whether standard error is the stream JOURNAL_STREAM ("DEVICE:INODE") names.
bool ToJournal()
{
    const char* Stream = std::getenv("JOURNAL_STREAM");
    if (!Stream)
        return false;
    unsigned long long Device = 0, Inode = 0;
    struct stat Info = {};
    // Both numbers must match, since the variable may be inherited by a process whose standard
    // error has been redirected elsewhere.
    return std::sscanf(Stream, "%llu:%llu", &Device, &Inode) == 2 && ::fstat(STDERR_FILENO, &Info) == 0 &&
           static_cast<unsigned long long>(Info.st_dev) == Device &&
           static_cast<unsigned long long>(Info.st_ino) == Inode;
}
void WriteAll(const std::string& Line)
{
    std::size_t Done = 0;
    while (Done < Line.size()) {
        // A short write is carried on from the first byte not yet taken.
        const ssize_t N = ::write(STDERR_FILENO, Line.data() + Done, Line.size() - Done);
        if (N <= 0)
            break;
        Done += static_cast<std::size_t>(N);
    }
}

// The lines waiting for the writer's thread. Made once and never destroyed:
// the thread may still run as the process ends.
struct TQueue {
    std::mutex Mutex;
    std::condition_variable Ready, Idle;
    std::deque<std::string> Lines;
    std::size_t Bytes = 0;
    std::size_t Dropped = 0;
    // Set while Run holds lines it has taken out of Lines but not finished writing. Flush needs it
    // because Lines can already be empty then.
    bool Writing = false;
    bool Started = false;
    bool Journal = false;
};

TQueue& Queue()
{
    static TQueue* Q = new TQueue;
    return *Q;
}

void Run(TQueue& Q)
{
    std::unique_lock Lock(Q.Mutex);
    for (;;) {
        Q.Ready.wait(Lock, [&] { return !Q.Lines.empty(); });
        std::deque<std::string> Lines;
        Lines.swap(Q.Lines);
        Q.Bytes = 0;
        const std::size_t Dropped = Q.Dropped;
        Q.Dropped = 0;
        Q.Writing = true;
        Lock.unlock();
        if (Dropped > 0)
            WriteAll(TLog::Format(TLog::TLevel::Warning,
                                  std::to_string(Dropped) + " log lines were dropped: standard error did not keep up",
                                  Q.Journal));
        for (const std::string& Line : Lines)
            WriteAll(Line);
        Lock.lock();
        Q.Writing = false;
        Q.Idle.notify_all();
    }
}
} // namespace

namespace TLog {

void SetLevel(TLevel Level) { CurrentLevel = Level; }

TLevel Level() { return CurrentLevel; }

bool Parse(std::string_view Name, TLevel& Level)
{
    for (TLevel L : {TLevel::Error, TLevel::Warning, TLevel::Info, TLevel::Debug})
        if (Name == NameOf(L)) {
            Level = L;
            return true;
        }
    return false;
}

std::string Format(TLevel Level, std::string_view Text, bool Journal)
{
    std::string Line;
    Line.reserve(Text.size() + 32);
    if (Journal) {
        Line += '<';
        // The enum's values are single digits, so Error (3) gives the prefix <3>.
        Line += static_cast<char>('0' + static_cast<int>(Level));
        Line += '>';
    }
    Line += "voxlin-server: ";
    Line += NameOf(Level);
    Line += ": ";
    for (const char C : Text) {
        const auto U = static_cast<unsigned char>(C);
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable. A line feed becomes
        // the four characters \x0a, and Escape has a fifth place for the terminating null.
        if (U < 0x20 || U == 0x7f) {
            char Escape[5];
            std::snprintf(Escape, sizeof Escape, "\\x%02x", U);
            Line += Escape;
        } else {
            Line += C;
        }
    }
    Line += '\n';
    return Line;
}

void Write(TLevel Level, std::string_view Text)
{
    if (!Enabled(Level))
        return;
    TQueue& Q = Queue();
    std::lock_guard Lock(Q.Mutex);
    if (!Q.Started) {
        Q.Started = true;
        // Decided once, before the first line is formatted. Run reads it without the mutex, so it
        // must not change afterwards.
        Q.Journal = ToJournal();
        std::thread([&Q] { Run(Q); }).detach();
    }
    std::string Line = Format(Level, Text, Q.Journal);
    // The formatted size counts, prefix and escapes included.
    if (Q.Bytes + Line.size() > MaxQueuedBytes) {
        ++Q.Dropped;
        return;
    }
    Q.Bytes += Line.size();
    Q.Lines.push_back(std::move(Line));
    Q.Ready.notify_one();
}

void Flush(int TimeoutMs)
{
    TQueue& Q = Queue();
    std::unique_lock Lock(Q.Mutex);
    Q.Idle.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), [&] { return Q.Lines.empty() && !Q.Writing; });
}

} // namespace TLog
