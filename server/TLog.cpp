#include "TLog.h"

#include <atomic>
#include <cstdio>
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
    return std::sscanf(Stream, "%llu:%llu", &Device, &Inode) == 2 && ::fstat(STDERR_FILENO, &Info) == 0 &&
           static_cast<unsigned long long>(Info.st_dev) == Device &&
           static_cast<unsigned long long>(Info.st_ino) == Inode;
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
        Line += static_cast<char>('0' + static_cast<int>(Level));
        Line += '>';
    }
    Line += "voxlin-server: ";
    Line += NameOf(Level);
    Line += ": ";
    for (const char C : Text) {
        const auto U = static_cast<unsigned char>(C);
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
    static const bool Journal = ToJournal();
    const std::string Line = Format(Level, Text, Journal);
    std::size_t Done = 0;
    while (Done < Line.size()) {
        const ssize_t N = ::write(STDERR_FILENO, Line.data() + Done, Line.size() - Done);
        if (N <= 0)
            break;
        Done += static_cast<std::size_t>(N);
    }
}

} // namespace TLog
