/*
 * Gathers the time and byte rate of every benchmark repetition while the library reports them,
 * then turns the medians into printed verdicts. ReportRuns fills three maps keyed by function
 * name; the other members only read them, so they are useful once the benchmarks have run. An
 * error deletes the figures stored under its name and blocks later ones, so a name is never in
 * both FErrors and FTimes. InitializeBenchmarks comes before all this and sets how many
 * repetitions each median rests on.
 */
#include "Summary.h"

#include <algorithm>
#include <cstdio>

void InitializeBenchmarks(int& Argc, char**& Argv)
{
    // Static because Argv points at these arrays after the function has returned, and writable
    // because argv elements are plain char*.
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    static std::vector<char*> arguments;
    arguments.assign(Argv, Argv + Argc);
    // The defaults go right after the program name: {bench, --x} becomes {bench, repetitions,
    // interleaving, --x}. A later flag wins, so the caller's own stay in force.
    arguments.insert(arguments.begin() + (Argc > 0 ? 1 : 0), {repetitions, interleaving});
    arguments.push_back(nullptr);
    // The closing null pointer is not counted: five entries give an Argc of 4.
    Argc = static_cast<int>(arguments.size()) - 1;
    Argv = arguments.data();
    benchmark::Initialize(&Argc, Argv);
}

void TSummary::ReportRuns(const std::vector<Run>& Runs)
{
    ConsoleReporter::ReportRuns(Runs);
    for (const Run& run : Runs) {
        // Holds neither arguments nor repetition number, so all repetitions land under one key.
        const std::string name = run.run_name.function_name;
        // One repetition that failed spoils the figure: its median would
        // stand on the repetitions that happened to succeed.
        if (run.error_occurred) {
            // try_emplace keeps the first message when several repetitions fail.
            FErrors.try_emplace(name, run.error_message);
            FTimes.erase(name);
            FRates.erase(name);
        }
        // The library also reports aggregates such as the mean through this call; they would
        // distort the median. The FErrors test drops good repetitions that follow a failed one.
        if (FErrors.contains(name) || run.run_type != Run::RT_Iteration || run.iterations == 0)
            continue;
        // Seconds over all iterations become ms for one: 2 s over 1,000 iterations is 2 ms.
        FTimes[name].push_back(run.real_accumulated_time / static_cast<double>(run.iterations) * 1e3);
        if (auto rate = run.counters.find("bytes_per_second"); rate != run.counters.end())
            FRates[name].push_back(rate->second.value / 1e6);
    }
}

double TSummary::Ms(const std::string& Name) const
{
    auto found = FTimes.find(Name);
    return found == FTimes.end() ? 0.0 : Median(found->second);
}

std::string TSummary::Unmeasured(const std::string& Name) const
{
    // The error is looked up first, because a failed benchmark has no times either and would
    // otherwise be said not to have run.
    if (auto error = FErrors.find(Name); error != FErrors.end())
        return Name + " reported an error: " + error->second;
    if (!FTimes.contains(Name))
        return Name + " did not run";
    return {};
}

namespace {

// Prints why a figure is missing; it counts as a missed target.
void PrintUnmeasured(const char* What, const std::string& Why)
{
    std::printf("%-20s not measured (MISSED): %s\n", What, Why.c_str());
}

} // namespace

double TSummary::Median(std::vector<double> Values)
{
    if (Values.empty())
        return 0;
    std::sort(Values.begin(), Values.end());
    // With an even count this is the upper of the middle two: {1, 2, 3, 4} gives 3.
    return Values[Values.size() / 2];
}

bool TSummary::PrintIntake(const char* const (&Loads)[3]) const
{
    auto rate = [this](const std::string& Name) {
        auto found = FRates.find(Name);
        return found == FRates.end() ? 0.0 : Median(found->second);
    };
    bool met = true;
    std::printf("\n%-15s %12s %12s %12s %14s\n", "workload", "engine MB/s", "expat MB/s", "cut MB/s",
                "engine/expat");
    double engine[3];
    for (int i = 0; i < 3; ++i) {
        engine[i] = rate(std::string("intake/engine/") + Loads[i]);
        const double expat = rate(std::string("intake/expat/") + Loads[i]);
        const double cut = rate(std::string("intake/cut/") + Loads[i]);
        // A rate of 0 means no figure. The cut column is for information only and may be 0.0
        // without missing a target.
        if (engine[i] == 0 || expat == 0) {
            const std::string engineName = std::string("intake/engine/") + Loads[i];
            PrintUnmeasured(Loads[i], engine[i] == 0 ? Unmeasured(engineName)
                                                     : Unmeasured(std::string("intake/expat/") + Loads[i]));
            met = false;
            continue;
        }
        const double ratio = engine[i] / expat;
        const bool ok = ratio >= 1.5;
        met = met && ok;
        std::printf("%-15s %12.1f %12.1f %12.1f %13.2fx  %s\n", Loads[i], engine[i], expat, cut, ratio,
                    ok ? "(target 1.5x: met)" : "(target 1.5x: MISSED)");
    }
    // Skipped when either figure is missing, since the loop has already counted that as missed.
    if (engine[1] > 0 && engine[2] > 0) {
        const double ratio = engine[2] / engine[1];
        const bool ok = ratio >= 0.5;
        met = met && ok;
        std::printf("engine per byte, %s against %s: %.2f  %s\n", Loads[2], Loads[1], ratio,
                    ok ? "(target 0.5: met)" : "(target 0.5: MISSED)");
    }
    // Called before met is tested, so its line is printed even after a missed target.
    return PrintCycle("fetch-cycle/engine", 0) && met;
}

bool TSummary::PrintCycle(const std::string& Name, double LimitMs) const
{
    auto found = FTimes.find(Name);
    if (found == FTimes.end()) {
        PrintUnmeasured(Name.c_str(), Unmeasured(Name));
        return false;
    }
    const double ms = Median(found->second);
    if (LimitMs <= 0) {
        std::printf("%s: %.2f ms per cycle\n", Name.c_str(), ms);
        return true;
    }
    const bool ok = ms < LimitMs;
    std::printf("%s: %.2f ms per cycle  (target under %.0f ms: %s)\n", Name.c_str(), ms, LimitMs,
                ok ? "met" : "MISSED");
    return ok;
}

bool TSummary::PrintRatios(const std::vector<std::string>& Loads, double Target) const
{
    auto rate = [this](const std::string& Name) {
        auto found = FRates.find(Name);
        return found == FRates.end() ? 0.0 : Median(found->second);
    };
    bool met = true;
    std::printf("\n%-20s %12s %12s %12s %14s\n", "workload", "engine MB/s", "expat MB/s", "cut MB/s",
                "engine/expat");
    for (const std::string& load : Loads) {
        const double engine = rate("intake/engine/" + load);
        const double expat = rate("intake/expat/" + load);
        const double cut = rate("intake/cut/" + load);
        if (engine == 0 || expat == 0) {
            PrintUnmeasured(load.c_str(),
                            engine == 0 ? Unmeasured("intake/engine/" + load) : Unmeasured("intake/expat/" + load));
            met = false;
            continue;
        }
        // Reaching Target exactly is enough, whereas PrintCycle wants a time strictly under its
        // limit.
        const bool ok = engine / expat >= Target;
        met = met && ok;
        std::printf("%-20s %12.1f %12.1f %12.1f %13.2fx  (target %.1fx: %s)\n", load.c_str(), engine, expat, cut,
                    engine / expat, Target, ok ? "met" : "MISSED");
    }
    return met;
}

bool TSummary::PrintRates(const std::vector<std::string>& Names, double MinRate) const
{
    bool met = true;
    std::printf("\n");
    for (const std::string& name : Names) {
        auto found = FRates.find(name);
        if (found == FRates.end()) {
            PrintUnmeasured(name.c_str(), Unmeasured(name));
            met = false;
            continue;
        }
        const double rate = Median(found->second);
        const bool ok = rate >= MinRate;
        met = met && ok;
        std::printf("%-36s %9.1f MB/s  (target %.0f MB/s: %s)\n", name.c_str(), rate, MinRate,
                    ok ? "met" : "MISSED");
    }
    return met;
}
