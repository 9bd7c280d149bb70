// The intake's cost grows linearly with the bytes received, for every shape
// of stream and every piece size: each shape is fed at two sizes, eight times
// apart, and the larger must not cost more than three times eight times the
// smaller (a quadratic intake costs sixty-four times). Each stream is
// followed by ">" and a message, which must arrive.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// The least time, over three runs, that feeding Stream in pieces of Size
// (0: whole) takes; fails unless the message behind it arrives.
double FeedSeconds(const std::string& Stream, std::size_t Size)
{
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        Online s;
        const auto start = std::chrono::steady_clock::now();
        if (Size == 0)
            s.v.ReceiveData(Stream);
        for (std::size_t at = 0; Size && at < Stream.size(); at += Size)
            s.v.ReceiveData(std::string_view(Stream).substr(at, Size));
        s.v.ReceiveData(std::string(">").append(Say("after")));
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        EXPECT_FALSE(s.r.events.empty());
        if (!s.r.events.empty()) {
            EXPECT_EQ(s.r.events.back(), Said("after"));
        }
        EXPECT_EQ(s.v.ReceiveBuffer(), "");
    }
    return best;
}

} // namespace

class GrowthTest : public ::testing::TestWithParam<std::tuple<GrowthRow, std::size_t>> {};

TEST_P(GrowthTest, CostGrowsLinearly)
{
    const auto& [shape, size] = GetParam();
    constexpr std::size_t kSmall = 5000;
    const double small = FeedSeconds(shape.make(kSmall), size);
    const double large = FeedSeconds(shape.make(8 * kSmall), size);
    EXPECT_LT(large, 24 * small + 0.002) << "small " << small << " s, large " << large << " s";
}

INSTANTIATE_TEST_SUITE_P(Shapes, GrowthTest,
                         ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::ValuesIn(kPieceSizes)),
                         [](const auto& Info) {
                             const std::size_t size = std::get<1>(Info.param);
                             return std::get<0>(Info.param).label +
                                    (size ? "_in_pieces_of_" + std::to_string(size) : std::string("_whole"));
                         });
