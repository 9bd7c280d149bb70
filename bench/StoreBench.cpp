// voxlin-bench-store: the server's store keeping messages of about 250 bytes
// for users who are not connected, committed once per pass of B messages, as
// the router does, on a real SQLite file (WAL, synchronous=FULL) and, as the
// reference in the same run, on a database in memory; then delivering them
// (Peek in slices, Remove once written).
//
// No target of its own: it shows what batching the commits per pass buys
// (a pass of 100 against a commit per message) and what the disk costs
// (the file against memory).
#include "TStore.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace {
const std::string Element = "<j type='message'><from name='Al'>alice</from><subject>hello</subject><thread>t1"
                            "</thread><say>" +
                            std::string(150, 'x') + "</say><ext></ext><priority>1</priority></j>";
constexpr int Users = 100;
std::map<std::string, double> Rates; // messages per second, by run name

// Opens Store on a file in Dir or in memory; false, with the run marked as
// failed, when it cannot be opened.
bool Open(TStore& Store, const QTemporaryDir& Dir, bool OnDisk, benchmark::State& State)
{
    if (Store.Open(OnDisk ? Dir.path() + "/bench.db" : TStore::MemoryPath))
        return true;
    State.SkipWithError(qPrintable(Store.ErrorString()));
    return false;
}

void Keep(benchmark::State& State, bool OnDisk)
{
    const int Batch = static_cast<int>(State.range(0));
    QTemporaryDir Dir;
    TStore Store;
    if (!Open(Store, Dir, OnDisk, State))
        return;
    std::int64_t Messages = 0;
    for (auto _ : State) {
        // Each user is given half a mailbox, then the next hundred users take
        // over, so that no message is refused for a full mailbox.
        constexpr std::int64_t Round = Users * static_cast<std::int64_t>(TStore::MaxStoredNotes) / 2;
        for (int I = 0; I < Batch; ++I, ++Messages)
            Store.Enqueue("user" + std::to_string(Messages % Users + Messages / Round * Users), Element);
        Store.Commit();
    }
    State.SetItemsProcessed(Messages);
    State.SetBytesProcessed(Messages * static_cast<std::int64_t>(Element.size()));
}

void Deliver(benchmark::State& State, bool OnDisk)
{
    QTemporaryDir Dir;
    TStore Store;
    if (!Open(Store, Dir, OnDisk, State))
        return;
    std::int64_t Messages = 0;
    std::vector<TStore::TMail> Mail;
    for (auto _ : State) {
        State.PauseTiming();
        for (int I = 0; I < 1000; ++I)
            Store.Enqueue("reader", Element);
        Store.Commit();
        State.ResumeTiming();
        // Slices of 64 KiB, each removed once written, one commit per slice.
        for (;;) {
            Mail.clear();
            Store.Peek("reader", TStore::NoId, 64 * 1024, Mail);
            if (Mail.empty())
                break;
            Messages += static_cast<std::int64_t>(Mail.size());
            Store.Remove("reader", Mail.back().Id);
            Store.Commit();
        }
    }
    State.SetItemsProcessed(Messages);
}

class TRecorder : public benchmark::ConsoleReporter {
    std::set<std::string> FMedian;

public:
    void ReportRuns(const std::vector<Run>& Runs) override
    {
        // The median of repetitions when there are several, else the run.
        for (const Run& R : Runs) {
            if (!R.counters.count("items_per_second"))
                continue;
            const bool Median = R.run_type == Run::RT_Aggregate && R.aggregate_name == "median";
            if (Median || (R.run_type == Run::RT_Iteration && !FMedian.count(R.run_name.str()))) {
                Rates[R.run_name.str()] = R.counters.at("items_per_second");
                if (Median)
                    FMedian.insert(R.run_name.str());
            }
        }
        ConsoleReporter::ReportRuns(Runs);
    }
};
} // namespace

BENCHMARK_CAPTURE(Keep, file, true)->Arg(1)->Arg(20)->Arg(100)->UseRealTime();
BENCHMARK_CAPTURE(Keep, memory, false)->Arg(1)->Arg(20)->Arg(100)->UseRealTime();
BENCHMARK_CAPTURE(Deliver, file, true)->UseRealTime();
BENCHMARK_CAPTURE(Deliver, memory, false)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    benchmark::Initialize(&argc, argv);
    TRecorder Recorder;
    benchmark::RunSpecifiedBenchmarks(&Recorder);
    benchmark::Shutdown();

    std::printf("\nmessages kept per second (file / memory in the same run):\n");
    for (const char* Batch : {"1", "20", "100"}) {
        const double File = Rates["Keep/file/" + std::string(Batch) + "/real_time"];
        const double Memory = Rates["Keep/memory/" + std::string(Batch) + "/real_time"];
        std::printf("  pass of %3s: file %10.0f  memory %10.0f  file/memory %.3f\n", Batch, File, Memory,
                    Memory > 0 ? File / Memory : 0.0);
    }
    const double Single = Rates["Keep/file/1/real_time"], Batched = Rates["Keep/file/100/real_time"];
    std::printf("a pass of 100 against a commit per message, on the file: %.1fx\n",
                Single > 0 ? Batched / Single : 0.0);
    std::printf("delivered per second (slices of 64 KiB): file %.0f  memory %.0f\n", Rates["Deliver/file/real_time"],
                Rates["Deliver/memory/real_time"]);
    return 0;
}
