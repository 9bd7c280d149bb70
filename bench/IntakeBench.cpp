// Intake throughput: the engine against expat's push parser and against a
// bare cut of the elements, on the same streams in the same pieces.
#include "Summary.h"
#include "Workloads.h"

#include <TVoxlin.h>
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

using namespace voxlin_bench;

namespace {

// The workloads measured against expat: the first three with the 1.5x
// target, the roster shapes after them with the 2x target.
const char* const LoadNames[] = {"messages", "roster-10000", "roster-100000"};
// These names must match the name field of the workloads built in Load, which aborts on an unknown
// one.
const std::vector<std::string> RosterShapes = {"alternating-10000", "alternating-100000", "answers-100x10000",
                                               "groups-30000"};
// The hostile streams, measured for the engine alone (expat rejects them).
const std::vector<std::string> HostileNames = {"unclosed-distinct", "closed-far", "alternating"};
constexpr std::size_t HostileCount = 80000;
constexpr double HostileMinRate = 100; // MB/s, in pieces and in one piece

// The first call builds all the workloads and later calls only search them. The list is never
// changed afterwards, so the returned reference holds for the rest of the program. The benchmarks
// call this before their timed loop, which keeps the building out of the figures.
const TWorkload& Load(const std::string& Name)
{
    static const std::vector<TWorkload> loads = [] {
        std::vector<TWorkload> all;
        all.push_back(MessageStream(100000));
        all.push_back(RosterAnswer(10000, 100));
        all.push_back(RosterAnswer(100000, 100));
        all.push_back(RosterAlternating(10000, 100));
        all.push_back(RosterAlternating(100000, 100));
        all.push_back(RosterAnswers(100, 10000));
        all.push_back(OneContactGroups(30000));
        all.push_back(UnclosedDistinct(HostileCount));
        all.push_back(ClosedFar(HostileCount));
        all.push_back(Alternating(HostileCount));
        return all;
    }();
    for (const TWorkload& load : loads)
        if (load.name == Name)
            return load;
    std::abort();
}

// A fresh component whose handlers take every value. The roster handler
// reads the entries added since its last call from the roster chain, as the
// main window does.
struct TEngineRun {
    // The handlers set below capture this, so a run must stay at the address where it was built.
    std::unique_ptr<TVoxlin> voxlin = std::make_unique<TVoxlin>();
    std::size_t events = 0;
    std::size_t consumed = 0;
    // The last roster node already read; the next update continues from the one after it.
    const TVoxlin::roster* seen = nullptr;
    std::size_t generation = 0;

    TEngineRun()
    {
        voxlin->SetOnNewNote([this](TVoxlin*, AnsiString From, AnsiString Nick, AnsiString Ext, AnsiString Thread,
                                    AnsiString Priority, AnsiString Subject, AnsiString Message) {
            ++events;
            consumed += From.size() + Nick.size() + Ext.size() + Thread.size() + Priority.size() + Subject.size() +
                        Message.size();
        });
        voxlin->SetOnRosterUpdate([this](TVoxlin* Sender) {
            ++events;
            // On the first call, or when the generation has changed, seen does not belong to the
            // present chain, so reading starts over from Roster().
            if (!seen || generation != Sender->RosterGeneration()) {
                seen = Sender->Roster();
                generation = Sender->RosterGeneration();
            }
            // Reading starts behind seen, so the node Roster() returns is not itself counted. If
            // one update brings three entries and the next two, the second call walks just those
            // two, and the total work grows with the entries, not with their number times the
            // updates.
            for (const TVoxlin::roster* r = seen->next.get(); r; r = r->next.get()) {
                consumed += r->groupname.size() + r->username.size();
                seen = r;
            }
        });
    }
    void Feed(std::string_view Stream, bool Whole)
    {
        if (Whole)
            voxlin->ReceiveData(Stream);
        else
            FeedInPieces(Stream, [this](std::string_view Piece) { voxlin->ReceiveData(Piece); });
    }
};

// Engine only compares the result with zero, to see that the entries reached the lists.
std::size_t RosterSize(const TVoxlin& Voxlin)
{
    TStringList groups, users;
    Voxlin.GetGroups(groups);
    for (const auto& group : groups)
        Voxlin.GetGroupUsers(group, users);
    return users.size();
}

// An untimed run first checks that the engine raises the expected number of events, so that a rate
// is not reported for a stream it did not take in.
void Engine(benchmark::State& State, const std::string& Name, bool Whole)
{
    const TWorkload& load = Load(Name);
    {
        TEngineRun check;
        check.Feed(load.stream, Whole);
        // The hyphen in "alternating-" matters: it selects the roster shapes such as
        // "alternating-10000" and leaves out the hostile stream named plain "alternating", whose
        // roster is not checked.
        const bool roster = load.name.starts_with("roster") || load.name.starts_with("alternating-") ||
                            load.name.starts_with("answers") || load.name.starts_with("groups");
        if (check.events != load.events || (roster && RosterSize(*check.voxlin) == 0)) {
            State.SkipWithError("the engine did not take the workload");
            return;
        }
    }
    for (auto _ : State) {
        // Building and destroying the component happen with the clock stopped, so the time covers
        // Feed alone. The explicit reset is what puts the destruction inside the pause.
        State.PauseTiming();
        auto run = std::make_unique<TEngineRun>();
        State.ResumeTiming();
        run->Feed(load.stream, Whole);
        benchmark::DoNotOptimize(run->consumed);
        State.PauseTiming();
        run.reset();
        State.ResumeTiming();
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * load.stream.size()));
}

struct TExpatCount {
    std::size_t starts = 0;
    std::size_t ends = 0;
    std::size_t values = 0;
};

// No handler is set for character data, so values counts only the lengths of element names and
// attribute values.
void XMLCALL ExpatStart(void* Data, const XML_Char* Name, const XML_Char** Attributes)
{
    auto* count = static_cast<TExpatCount*>(Data);
    ++count->starts;
    count->values += std::strlen(Name);
    // Expat passes names and values in turn, ended by a null pointer. For element "j" with
    // type='message' the list is "type", "message", null, and values grows by 1 + 7 = 8.
    for (; *Attributes; Attributes += 2)
        count->values += std::strlen(Attributes[1]);
}

void XMLCALL ExpatEnd(void* Data, const XML_Char*) { ++static_cast<TExpatCount*>(Data)->ends; }

// The stream is wrapped in one root element, since a document has one.
bool ExpatParse(std::string_view Stream, TExpatCount& Count)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &Count);
    XML_SetElementHandler(parser, ExpatStart, ExpatEnd);
    bool ok = XML_Parse(parser, "<stream>", 8, XML_FALSE) == XML_STATUS_OK;
    FeedInPieces(Stream, [&](std::string_view Piece) {
        // Once a piece fails, ok short-circuits and the remaining pieces are no longer parsed.
        ok = ok && XML_Parse(parser, Piece.data(), static_cast<int>(Piece.size()), XML_FALSE) == XML_STATUS_OK;
    });
    // XML_TRUE marks the end of the document, which makes expat report anything left unclosed.
    ok = ok && XML_Parse(parser, "</stream>", 9, XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok && Count.starts == Count.ends;
}

// Each iteration uses a new parser, whose creation and release are part of the time measured.
void Expat(benchmark::State& State, const std::string& Name)
{
    const TWorkload& load = Load(Name);
    for (auto _ : State) {
        TExpatCount count;
        if (!ExpatParse(load.stream, count)) {
            State.SkipWithError("expat rejected the workload");
            return;
        }
        benchmark::DoNotOptimize(count.values);
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * load.stream.size()));
}

// The least any intake must do: keep what is cut, find each "</j>" once, and
// hand on the element in front of it.
class TCut {
public:
    std::size_t elements = 0;
    std::size_t bytes = 0;

    void Feed(std::string_view Piece)
    {
        FBuffer.append(Piece);
        std::size_t start = 0;
        for (;;) {
            // The search resumes at FScanned, so a long unfinished element is not searched from
            // its beginning with every piece.
            const void* found = memmem(FBuffer.data() + FScanned, FBuffer.size() - FScanned, "</j>", 4);
            if (!found) {
                // The last three bytes may be the start of a split "</j>", so they are searched
                // again. With "<j>ab</j" in the buffer, FScanned becomes 8 - 3 = 5; when ">"
                // arrives, the tag is found at 5 and end is 9.
                FScanned = FBuffer.size() > start + 3 ? FBuffer.size() - 3 : start;
                break;
            }
            const std::size_t end = static_cast<const char*>(found) - FBuffer.data() + 4;
            // Skips whatever stands between two elements. The range ends with the "</j>" just
            // found, so there is always a '<' in it.
            const void* open = std::memchr(FBuffer.data() + start, '<', end - start);
            ++elements;
            bytes += end - (static_cast<const char*>(open) - FBuffer.data());
            start = FScanned = end;
        }
        // Finished elements are removed once per piece rather than one by one, which would move
        // the rest of the buffer each time. FScanned is at least start on both ways out of the
        // loop, so the subtraction cannot wrap.
        FBuffer.erase(0, start);
        FScanned -= start;
    }

private:
    std::string FBuffer;
    // Offset in FBuffer before which no unhandled "</j>" begins.
    std::size_t FScanned = 0;
};

void Cut(benchmark::State& State, const std::string& Name)
{
    const TWorkload& load = Load(Name);
    for (auto _ : State) {
        TCut cut;
        FeedInPieces(load.stream, [&](std::string_view Piece) { cut.Feed(Piece); });
        if (cut.elements != load.elements) {
            State.SkipWithError("the cut missed elements");
            return;
        }
        benchmark::DoNotOptimize(cut.bytes);
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * load.stream.size()));
}

// The fetch cycle without a window: listing, 101 requests, 100 answers of 100
// entries, and after each answer the display lines rebuilt from the lists.
void FetchCycle(benchmark::State& State)
{
    constexpr std::size_t groups = 100, users = 100;
    const std::string listing = GroupListing(groups);
    std::vector<std::string> answers;
    for (std::size_t g = 0; g < groups; ++g)
        answers.push_back(GroupAnswer(g, users));

    TVoxlin voxlin;
    std::size_t requests = 0, lines = 0;
    TStringList display;
    voxlin.SetOnSendData([&](TVoxlin*, AnsiString Data) {
        // One call may carry several requests, so each occurrence in Data is counted.
        for (std::size_t at = Data.find("<get group="); at != AnsiString::npos; at = Data.find("<get group=", at + 1))
            ++requests;
    });
    voxlin.SetOnRosterUpdate([&](TVoxlin* Sender) {
        // The lines are rebuilt from nothing on every update, so lines holds the size of the whole
        // display and not a running sum.
        display.clear();
        TStringList names, members;
        Sender->GetGroups(names);
        for (const auto& name : names) {
            members.clear();
            Sender->GetGroupUsers(name, members);
            for (const auto& user : members)
                display.push_back(user + " - [" + name + "]");
        }
        lines = display.size();
    });
    // Logging in once, ahead of the loop, keeps it out of the time. The same component then serves
    // all iterations, and requests is set back to zero in each.
    voxlin.Login();
    for (auto _ : State) {
        requests = 0;
        voxlin.RequestGroups();
        FeedInPieces(listing, [&](std::string_view Piece) { voxlin.ReceiveData(Piece); });
        for (const auto& answer : answers)
            FeedInPieces(answer, [&](std::string_view Piece) { voxlin.ReceiveData(Piece); });
        // One request for the listing and one per group make 101; 100 groups of 100 users make
        // 10000 lines.
        if (requests != groups + 1 || lines != groups * users) {
            State.SkipWithError("the fetch cycle did not complete");
            return;
        }
    }
}

// Runs after the arguments are read and before RunSpecifiedBenchmarks. The hostile names put
// together here must stay equal to those in PrintHostile, which asks the summary for them by name.
void Register()
{
    std::vector<std::string> compared(std::begin(LoadNames), std::end(LoadNames));
    compared.insert(compared.end(), RosterShapes.begin(), RosterShapes.end());
    for (const std::string& name : compared) {
        const std::string tail = "/" + name;
        benchmark::RegisterBenchmark(("intake/engine" + tail).c_str(), Engine, name, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("intake/expat" + tail).c_str(), Expat, name)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("intake/cut" + tail).c_str(), Cut, name)->Unit(benchmark::kMillisecond);
    }
    for (const std::string& name : HostileNames)
        for (const bool whole : {false, true})
            benchmark::RegisterBenchmark(((whole ? "hostile/whole/" : "hostile/pieces/") + name).c_str(), Engine,
                                         name, whole)
                ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("fetch-cycle/engine", FetchCycle)->Unit(benchmark::kMillisecond);
}

bool PrintHostile(const TSummary& Summary)
{
    std::vector<std::string> names;
    for (const std::string& name : HostileNames)
        for (const char* how : {"hostile/pieces/", "hostile/whole/"})
            names.push_back(how + name);
    return Summary.PrintRates(names, HostileMinRate);
}

} // namespace

int main(int argc, char** argv)
{
    // Freed memory stays with the process, so that every iteration runs on a
    // warm heap, as a client that has been running a while does, and the
    // figures do not swing with the kernel's page-fault handling.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // 1 << 25 is 32 MiB: smaller blocks come from the heap instead of getting a mapping of their
    // own, which free would return to the kernel at once.
    mallopt(M_MMAP_THRESHOLD, 1 << 25);
    InitializeBenchmarks(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Register();
    TSummary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    benchmark::Shutdown();
    // Each result is stored before they are combined, so a missed target in one table does not
    // keep the others from being printed. The exit code is 2 for a missed target and 1 for bad
    // arguments.
    const bool intake = summary.PrintIntake(LoadNames);
    const bool shapes = summary.PrintRatios(RosterShapes, 2.0);
    const bool hostile = PrintHostile(summary);
    return intake && shapes && hostile ? 0 : 2;
}
