/*
 * Builds the wire texts that the benchmarks feed to the engine, as streams of j elements and, for
 * some loads, runs of other tags. Names and texts go through TVoxlin's encoders before they are
 * joined with the markup. Listings and answers take their names from the same numbering, so a
 * group that was listed can be matched with its answer.
 */
#include "Workloads.h"

#include <TVoxlin.h>

#include <cstdint>
#include <cstdio>
#include <random>

namespace voxlin_bench {
namespace {

// The words carry the characters that the encoders must rewrite, so that the
// decoder has work to do as well.
constexpr const char* Words[] = {
    "hello", "there", "meeting", "at", "noon", "can't", "make", "it", "R&D", "<3",
    "a>b", "\"quoted\"", "ok", "thanks", "see", "you", "tomorrow", "the", "build", "is",
    "green", "again", "lunch?", "50%", "off", "C:\\temp", "x", "y", "and", "or",
};

class TText {
public:
    explicit TText(std::uint64_t Seed) : FRandom(Seed) {}
    // N must not be 0. The remainder gives the same sequence with every standard library, which
    // uniform_int_distribution does not promise.
    std::size_t Below(std::size_t N) { return static_cast<std::size_t>(FRandom() % N); }
    std::string Words(std::size_t Count)
    {
        std::string text;
        for (std::size_t i = 0; i < Count; ++i) {
            if (i)
                text += ' ';
            // The qualified name is needed because the method Words hides the array.
            text += voxlin_bench::Words[Below(std::size(voxlin_bench::Words))];
        }
        return text;
    }

private:
    std::mt19937_64 FRandom;
};

// Width is a minimum: with "group-" and 2, 7 gives "group-07" and 100 gives "group-100". Text
// beyond 31 characters is cut off.
std::string Numbered(const char* Prefix, std::size_t Width, std::size_t N)
{
    char text[32];
    std::snprintf(text, sizeof text, "%s%0*zu", Prefix, static_cast<int>(Width), N);
    return text;
}

std::string Entry(std::size_t Group, std::size_t User)
{
    return "<group name='" + TVoxlin::EncodeAttribute(GroupName(Group)) + "'>" +
           TVoxlin::EncodeBody(Numbered("user", 5, User)) + "</group>";
}

} // namespace

std::string GroupName(std::size_t Group) { return Numbered("group-", 2, Group); }

TWorkload MessageStream(std::size_t Count)
{
    // The fixed seed repeats the same draws on every run, so timings compare. Subjects get 2 to 4
    // words, bodies 7 to 18.
    TText text(20260101);
    TWorkload load{"messages", {}, Count, Count};
    load.stream.reserve(Count * 260);
    for (std::size_t i = 0; i < Count; ++i) {
        const std::string user = Numbered("user", 5, text.Below(100000));
        load.stream += "<j type='message'><from name='" + TVoxlin::EncodeAttribute("Nick " + user) + "'>" +
                       TVoxlin::EncodeBody(user + "@voxlin.local") + "</from><subject>" +
                       TVoxlin::EncodeBody(text.Words(2 + text.Below(3))) + "</subject><thread>" +
                       TVoxlin::EncodeBody(Numbered("t", 8, i)) + "</thread><say>" +
                       TVoxlin::EncodeBody(text.Words(7 + text.Below(12))) +
                       "</say><ext></ext><priority>normal</priority></j>";
    }
    return load;
}

// Multiplying before dividing spreads the remainder: 10 entries in 3 groups come out as runs of 4,
// 3 and 3.
TWorkload RosterAnswer(std::size_t Entries, std::size_t Groups)
{
    TWorkload load{"roster-" + std::to_string(Entries), "<j type='roster'>", 1, 1};
    // An entry with a two-digit group and a five-digit user takes about 40 bytes; longer ones only
    // cost a reallocation.
    load.stream.reserve(Entries * 41 + 32);
    // As a server lists a roster: group by group, each group's entries
    // together.
    for (std::size_t i = 0; i < Entries; ++i)
        load.stream += Entry(i * Groups / Entries, i);
    load.stream += "</j>";
    return load;
}

// Neighbouring entries change group each time when there are several: 3 groups give 0, 1, 2, 0.
// Groups must not be 0 unless Entries is.
TWorkload RosterAlternating(std::size_t Entries, std::size_t Groups)
{
    TWorkload load{"alternating-" + std::to_string(Entries), "<j type='roster'>", 1, 1};
    load.stream.reserve(Entries * 41 + 32);
    for (std::size_t i = 0; i < Entries; ++i)
        load.stream += Entry(i % Groups, i);
    load.stream += "</j>";
    return load;
}

TWorkload RosterAnswers(std::size_t Answers, std::size_t Users)
{
    TWorkload load{"answers-" + std::to_string(Answers) + "x" + std::to_string(Users), {}, Answers, Answers};
    load.stream.reserve(Answers * (Users * 41 + 32));
    for (std::size_t g = 0; g < Answers; ++g)
        load.stream += GroupAnswer(g, Users);
    return load;
}

// The listing is an element of its own, hence Groups + 1: 2 groups make 3 elements.
TWorkload OneContactGroups(std::size_t Groups)
{
    TWorkload load{"groups-" + std::to_string(Groups), GroupListing(Groups), Groups + 1, Groups};
    for (std::size_t g = 0; g < Groups; ++g)
        load.stream += GroupAnswer(g, 1);
    return load;
}

namespace {

const std::string kAfter = "<j type='message'><say>after</say></j>";

} // namespace

// No tag is closed and no name recurs: 3 gives e0, e1, e2, then the complete message.
TWorkload UnclosedDistinct(std::size_t Count)
{
    TWorkload load{"unclosed-distinct", {}, 1, 1};
    for (std::size_t i = 0; i < Count; ++i)
        load.stream += "<e" + std::to_string(i) + ">";
    load.stream += kAfter;
    return load;
}

// Tags close in the order they opened, not nested, so each closing tag stands Count tags after its
// opening one.
TWorkload ClosedFar(std::size_t Count)
{
    TWorkload load{"closed-far", {}, 1, 1};
    for (std::size_t i = 0; i < Count; ++i)
        load.stream += "<e" + std::to_string(i) + ">";
    for (std::size_t i = 0; i < Count; ++i)
        load.stream += "</e" + std::to_string(i) + ">";
    load.stream += kAfter;
    return load;
}

// Two names take turns, starting with even, and neither is ever closed.
TWorkload Alternating(std::size_t Count)
{
    TWorkload load{"alternating", {}, 1, 1};
    for (std::size_t i = 0; i < Count; ++i)
        load.stream += i % 2 ? "<odd>" : "<even>";
    load.stream += kAfter;
    return load;
}

std::string GroupListing(std::size_t Groups)
{
    std::string text = "<j type='roster'>";
    for (std::size_t g = 0; g < Groups; ++g)
        text += "<group name='" + TVoxlin::EncodeAttribute(GroupName(g)) + "'/>";
    return text + "</j>";
}

// User numbers run on from group to group: with 10 users each, group 2 holds 20 to 29, so no
// contact appears twice.
std::string GroupAnswer(std::size_t Group, std::size_t Users)
{
    std::string text = "<j type='roster'>";
    for (std::size_t u = 0; u < Users; ++u)
        text += Entry(Group, Group * Users + u);
    return text + "</j>";
}

} // namespace voxlin_bench
