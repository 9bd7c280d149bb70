// Byte streams as a Voxlin server sends them, generated from a fixed seed so
// that every run measures the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace voxlin_bench {

// The size of one piece as the client reads it from its connection.
inline constexpr std::size_t PieceSize = 1024;

struct TWorkload {
    std::string name;
    std::string stream; // whole top-level `j` elements, back to back
    std::size_t elements = 0;
    std::size_t events = 0; // events the engine raises on the stream
};

// Message elements of about 250 bytes each, values encoded as the server
// encodes them.
TWorkload MessageStream(std::size_t Count);
// One roster answer: Entries `group` children spread over Groups groups.
TWorkload RosterAnswer(std::size_t Entries, std::size_t Groups);
// One roster answer whose group changes with every entry: entry i is filed
// under group i % Groups.
TWorkload RosterAlternating(std::size_t Entries, std::size_t Groups);
// Answers roster answers back to back, answer g holding Users entries of
// group g, as a fetch cycle's answers arrive.
TWorkload RosterAnswers(std::size_t Answers, std::size_t Users);
// A fetch cycle of Groups groups of one contact each: the listing, then one
// answer of one entry per group.
TWorkload OneContactGroups(std::size_t Groups);

// Hostile streams, each of elements the intake drops, then one message:
// - "unclosed-distinct": Count unclosed elements, every name different;
// - "closed-far": Count elements of different names, all their close tags
//   after the last of them;
// - "alternating": Count unclosed elements whose two names alternate.
TWorkload UnclosedDistinct(std::size_t Count);
TWorkload ClosedFar(std::size_t Count);
TWorkload Alternating(std::size_t Count);

// The group listing of the fetch cycle: Groups self-closing `group` children.
std::string GroupListing(std::size_t Groups);
// The roster answer for one group of the fetch cycle: Users entries.
std::string GroupAnswer(std::size_t Group, std::size_t Users);
std::string GroupName(std::size_t Group);

// Calls Feed with consecutive pieces of at most PieceSize bytes.
template <class F>
void FeedInPieces(std::string_view Stream, F&& Feed)
{
    for (std::size_t at = 0; at < Stream.size(); at += PieceSize)
        Feed(Stream.substr(at, PieceSize));
}

} // namespace voxlin_bench
