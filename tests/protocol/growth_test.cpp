// The intake's cost grows linearly with the bytes received, for every shape
// of stream and every piece size: each shape is fed at two sizes, eight times
// apart, and per byte received the larger may cost at most 10/8 of the work
// of the smaller (eight times the input, at most ten times the work; a
// quadratic intake costs sixty-four times). Cost is the engine's own count of
// the bytes its scans examine and the steps of its probes (TVoxlinWork.h),
// so the verdict is the same on any machine under any load. Each stream is
// followed by ">" and a message, which must arrive.
#include "support.h"

#include <gtest/gtest.h>

#include <TVoxlinWork.h>

#include <functional>
#include <tuple>

using voxlin_test::Online;
using voxlin_test::Said;
using voxlin_test::Say;

namespace {

struct GrowthRow {
    std::string label;
    std::function<std::string(std::size_t N)> make; // a stream of about N elements
};

void PrintTo(const GrowthRow& Row, std::ostream* Os)
{
    *Os << Row.label;
}

std::string Numbered(const char* Before, std::size_t I, const char* After)
{
    return Before + std::to_string(I) + After;
}

const GrowthRow kShapes[] = {
    {"unclosed_distinct_names",
     [](std::size_t N) {
         std::string s;
         for (std::size_t i = 0; i < N; ++i)
             s += Numbered("<e", i, ">");
         return s;
     }},
    {"distinct_names_closed_far_away",
     [](std::size_t N) {
         std::string s;
         for (std::size_t i = 0; i < N; ++i)
             s += Numbered("<e", i, ">");
         for (std::size_t i = 0; i < N; ++i)
             s += Numbered("</e", i, ">");
         return s;
     }},
    {"distinct_names_closed_in_reverse",
     [](std::size_t N) {
         std::string s;
         for (std::size_t i = 0; i < N; ++i)
             s += Numbered("<e", i, ">");
         for (std::size_t i = N; i-- > 0;)
             s += Numbered("</e", i, ">");
         return s;
     }},
    {"alternating_unclosed_names",
     [](std::size_t N) {
         std::string s;
         for (std::size_t i = 0; i < N; ++i)
             s += i % 2 ? "<odd>" : "<even>";
         return s;
     }},
    {"stray_close_tags",
     [](std::size_t N) {
         std::string s;
         for (std::size_t i = 0; i < N; ++i)
             s += Numbered("</e", i, ">");
         return s;
     }},
    {"unclosed_names_then_a_cut_close_tag",
     [](std::size_t N) {
         std::string s;
         for (std::size_t i = 0; i < N; ++i)
             s += Numbered("<e", i, ">");
         return s + "</" + std::string(8 * N, 'x');
     }},
    {"long_message_body",
     [](std::size_t N) {
         std::string s = "<j type='message'><say>";
         for (std::size_t i = 0; i < N; ++i)
             s += "word ";
         return s + "</say></j>";
     }},
    {"message_with_many_children",
     [](std::size_t N) {
         std::string s = "<j type='message'>";
         for (std::size_t i = 0; i < N; ++i)
             s += Numbered("<say>", i, "</say>");
         return s + "</j>";
     }},
    {"roster_answer_alternating_groups",
     [](std::size_t N) {
         std::string s = "<j type='roster'>";
         for (std::size_t i = 0; i < N; ++i)
             s += Numbered(i % 2 ? "<group name='b'>u" : "<group name='a'>u", i, "</group>");
         return s + "</j>";
     }},
};

constexpr std::size_t kPieceSizes[] = {0 /* whole */, 1024, 7};

// The work that feeding Stream in pieces of Size (0: whole) costs; fails
// unless the message behind it arrives.
std::uint64_t FeedWork(const std::string& Stream, std::size_t Size)
{
    Online s;
    const std::uint64_t before = voxlin_work::WorkDone();
    if (Size == 0)
        s.v.ReceiveData(Stream);
    for (std::size_t at = 0; Size && at < Stream.size(); at += Size)
        s.v.ReceiveData(std::string_view(Stream).substr(at, Size));
    s.v.ReceiveData(std::string(">").append(Say("after")));
    const std::uint64_t work = voxlin_work::WorkDone() - before;
    EXPECT_FALSE(s.r.events.empty());
    if (!s.r.events.empty()) {
        EXPECT_EQ(s.r.events.back(), Said("after"));
    }
    EXPECT_EQ(s.v.ReceiveBuffer(), "");
    // Every byte received is looked at at least once: a count below that
    // means the scans are not being counted at all.
    EXPECT_GE(work, Stream.size());
    return work;
}

} // namespace

class GrowthTest : public ::testing::TestWithParam<std::tuple<GrowthRow, std::size_t>> {};

TEST_P(GrowthTest, CostGrowsLinearly)
{
    const auto& [shape, size] = GetParam();
    static_assert(voxlin_work::kCounting, "the growth tests need the engine that counts its work");
    constexpr std::size_t kSmall = 5000;
    const std::string smallStream = shape.make(kSmall), largeStream = shape.make(8 * kSmall);
    const std::uint64_t small = FeedWork(smallStream, size);
    const std::uint64_t large = FeedWork(largeStream, size);
    // Per byte received, since the larger stream's numbers are longer: eight
    // times the bytes may cost at most ten times the work.
    const double smallPerByte = static_cast<double>(small) / static_cast<double>(smallStream.size());
    const double largePerByte = static_cast<double>(large) / static_cast<double>(largeStream.size());
    EXPECT_LE(largePerByte, 10.0 / 8.0 * smallPerByte)
        << "work per byte: " << smallPerByte << " at " << smallStream.size() << " bytes, " << largePerByte << " at "
        << largeStream.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Shapes, GrowthTest,
                         ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::ValuesIn(kPieceSizes)),
                         [](const auto& Info) {
                             const std::size_t size = std::get<1>(Info.param);
                             return std::get<0>(Info.param).label +
                                    (size ? "_in_pieces_of_" + std::to_string(size) : std::string("_whole"));
                         });
