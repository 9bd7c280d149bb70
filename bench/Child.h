// TChild: one server process a benchmark starts: its first line of standard
// output names its port (the server's "listening on ADDRESS:PORT"); its
// standard error goes to a log file when one is named, otherwise where the
// benchmark's goes.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace voxlin_bench {

class TChild {
public:
    // A child that does not stop within this of SIGTERM is killed.
    static constexpr int StopTimeoutMs = 10000;

    TChild() = default;
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;
    ~TChild() { Stop(); }

    // Starts Arguments[0] with Arguments, its environment the benchmark's
    // with each NAME=VALUE of Environment in place of NAME's; false when it
    // cannot be started or ends before it names its port (it is then gone).
    bool Start(std::vector<std::string> Arguments, const std::vector<std::string>& Environment = {},
               const std::string& LogPath = {});
    // SIGTERM, and waits for the exit (SIGKILL after StopTimeoutMs).
    void Stop() { End(SIGTERM); }
    // SIGKILL, and waits for the exit: nothing of the process's own runs.
    void Kill() { End(SIGKILL); }
    bool Running() const { return FPid > 0; }
    std::uint16_t Port() const { return FPort; }
    // Its resident memory in bytes (0 when it cannot be read).
    double Resident() const;

private:
    void End(int Signal);
    pid_t FPid = -1;
    std::uint16_t FPort = 0;
};

} // namespace voxlin_bench
