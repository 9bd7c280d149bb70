/*
 * Runs a server as a child process and learns its port from the first line it prints. Start builds
 * the argument and environment arrays, spawns the child with its standard output on a pipe, and
 * blocks until that line or end of file. FPid is positive from a successful spawn until End has
 * waited for the exit. A start without a usable port goes through Kill, so no process is left
 * behind.
 */
#include "Child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace voxlin_bench {

bool TChild::Start(std::vector<std::string> Arguments, const std::vector<std::string>& Environment,
                   const std::string& LogPath)
{
    int Pipe[2];
    // Both pipe ends close on exec; the copy dup2 puts on descriptor 1 lacks that flag and stays
    // open in the child.
    if (::pipe2(Pipe, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
    if (!LogPath.empty())
        posix_spawn_file_actions_addopen(&Actions, 2, LogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> Argv;
    for (std::string& A : Arguments)
        Argv.push_back(A.data());
    Argv.push_back(nullptr);
    std::vector<std::string> Env;
    for (char** E = environ; *E; ++E)
        Env.emplace_back(*E);
    for (const std::string& E : Environment) {
        // The key keeps its '=', so PATH=/x replaces PATH=/bin but leaves PATHEXT=y.
        const std::string Key = E.substr(0, E.find('=') + 1);
        std::erase_if(Env, [&](const std::string& X) { return X.starts_with(Key); });
        Env.push_back(E);
    }
    // Pointers are taken only once Env is complete, because growing it can move the strings.
    std::vector<char*> Envp;
    for (std::string& E : Env)
        Envp.push_back(E.data());
    Envp.push_back(nullptr);
    const int Rc = posix_spawn(&FPid, Argv[0], &Actions, nullptr, Argv.data(), Envp.data());
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Pipe[1]);
    if (Rc != 0) {
        ::close(Pipe[0]);
        FPid = -1;
        return false;
    }
    // With the parent's write end closed, a child that exits early ends this read instead of
    // blocking it.
    std::string Line;
    char C;
    while (::read(Pipe[0], &C, 1) == 1 && C != '\n')
        Line += C;
    ::close(Pipe[0]);
    const std::size_t Colon = Line.rfind(':');
    FPort = Colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(Line.c_str() + Colon + 1));
    if (FPort == 0)
        Kill();
    return FPort != 0;
}

void TChild::End(int Signal)
{
    if (FPid <= 0)
        return;
    ::kill(FPid, Signal);
    int Status = 0;
    // waitpid returns 0 while the child runs. Waited grows in steps of 10 and so equals 10000
    // exactly once, which sends a single SIGKILL; the loop then goes on until the child is reaped.
    for (int Waited = 0; ::waitpid(FPid, &Status, WNOHANG) == 0; Waited += 10) {
        if (Waited == StopTimeoutMs)
            ::kill(FPid, SIGKILL);
        ::usleep(10000);
    }
    FPid = -1;
}

double TChild::Resident() const
{
    char Path[64];
    std::snprintf(Path, sizeof Path, "/proc/%d/status", static_cast<int>(FPid));
    FILE* F = std::fopen(Path, "r");
    if (!F)
        return 0;
    char Line[256];
    double Kb = 0;
    while (std::fgets(Line, sizeof Line, F))
        if (std::strncmp(Line, "VmRSS:", 6) == 0)
            Kb = std::atof(Line + 6);
    std::fclose(F);
    // The kernel reports kB: 2048 becomes 2097152 bytes.
    return Kb * 1024;
}

} // namespace voxlin_bench
