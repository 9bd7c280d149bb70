// Collects the figures of one run and prints them with the targets: rates in
// MB/s (10^6 bytes per second), ratios measured within the same run. A
// figure that was not measured (its benchmark reported an error, or did not
// run at all) misses its target: it is printed with the reason, and the
// Print functions return false.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

// benchmark::Initialize with this project's defaults in front of the given
// flags (which override them): five repetitions, randomly interleaved, so
// that a burst of other work on the machine does not fall on one side of a
// ratio only.
void InitializeBenchmarks(int& Argc, char**& Argv);

class TSummary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& Runs) override;

    // Prints the intake table; false when a target is missed or its figure
    // was not measured.
    bool PrintIntake(const char* const (&Loads)[3]) const;
    // Prints engine against expat ("intake/engine/<load>" against
    // "intake/expat/<load>") for each load; false when a ratio is under
    // Target or was not measured.
    bool PrintRatios(const std::vector<std::string>& Loads, double Target) const;
    // Prints the rate of each benchmark named; false when one is under
    // MinRate MB/s or was not measured.
    bool PrintRates(const std::vector<std::string>& Names, double MinRate) const;
    // Prints the time of one fetch cycle against its limit (none when
    // LimitMs is 0); false when over or not measured.
    bool PrintCycle(const std::string& Name, double LimitMs) const;

    // Median ms per iteration of Name; 0 when not measured.
    double Ms(const std::string& Name) const;
    // Why Name was not measured: the error it reported, or that it did not
    // run (empty when it was measured).
    std::string Unmeasured(const std::string& Name) const;

private:
    // Median over the repetitions; 0 when the benchmark did not run.
    static double Median(std::vector<double> Values);
    std::map<std::string, std::vector<double>> FRates; // MB/s
    std::map<std::string, std::vector<double>> FTimes; // ms per iteration
    std::map<std::string, std::string> FErrors;        // the first error of each benchmark
};
