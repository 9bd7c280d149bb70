/*
 * Collects a peer's text in one buffer and cuts complete `j` elements from its front. Append adds
 * text at the end; Next finds the head's '>' first and then the closing tag, keeping its progress
 * in FHeadEnd and FScanned so that a later call resumes there. Consume moves FPos past a finished
 * element, and the bytes before FPos stay until Append drops them or Consume releases the buffer.
 * As the text may hold passwords, bytes left behind by a move or a new allocation are zeroed.
 */
#include "TElementFramer.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace {
constexpr std::string_view CloseTag = "</j>";

bool IsSpace(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

// The name of the element whose head is Head ("<name ...>"), as the scanner
// reads it: up to the first space, '/' or '>'.
std::string_view HeadName(std::string_view Head)
{
    Head.remove_prefix(1);
    return Head.substr(0, Head.find_first_of(" \t\r\n/>"));
}
} // namespace

bool TElementFramer::HeadsWithin(std::string_view Text, std::size_t Max)
{
    std::size_t At = 0;
    while ((At = Text.find('<', At)) != std::string_view::npos) {
        const std::size_t End = Text.find('>', At);
        // A head still without its '>' is counted too, up to the end of Text.
        const std::string_view Head = Text.substr(At, End == std::string_view::npos ? End : End - At);
        std::size_t Count = 0;
        bool Quoted = false;
        for (std::size_t I = 0; I < Head.size(); ++I) {
            const char C = Head[I];
            if (C == '\\')
                ++I;
            else if (C == '\'' || C == '"')
                Quoted = !Quoted;
            else if (C == '=' && !Quoted && ++Count > Max)
                return false;
        }
        if (End == std::string_view::npos)
            break;
        At = End + 1;
    }
    return true;
}

void TElementFramer::Append(std::string_view Text)
{
    if (FPos > 0 && FPos == FBuffer.size()) {
        FBuffer.clear();
        FPos = 0;
        // Being at the end of the buffer means Consume ran last, so no head position needs
        // adjusting here.
        FScanned = 0;
    } else if (FPos > 0 && FPos * 2 >= FBuffer.size()) {
        // Moved down by hand, so that no copy of the moved bytes is left
        // behind beyond the new end.
        const std::size_t Rest = FBuffer.size() - FPos;
        // Moving only once half the buffer is consumed keeps the cost in proportion: with 100
        // bytes and FPos 60, 40 bytes move down and the 60 after them are zeroed. FHeadEnd and
        // FScanned are offsets into the buffer and must shift with the text.
        std::memmove(FBuffer.data(), FBuffer.data() + FPos, Rest);
        sodium_memzero(FBuffer.data() + Rest, FPos);
        FBuffer.resize(Rest);
        if (FHeadEnd != std::string::npos)
            FHeadEnd -= FPos;
        FScanned = FScanned > FPos ? FScanned - FPos : 0;
        FPos = 0;
    }
    if (FBuffer.size() + Text.size() > FBuffer.capacity()) {
        // Grown by hand, so that the block given up is wiped, not freed as it is.
        std::string Grown;
        // At least doubling keeps repeated small appends from copying the whole text each time.
        // The append at the end then fits without a reallocation, which would free the old block
        // unwiped.
        Grown.reserve(std::max(FBuffer.capacity() * 2, FBuffer.size() + Text.size()));
        Grown.append(FBuffer);
        sodium_memzero(FBuffer.data(), FBuffer.size());
        FBuffer.swap(Grown);
    }
    FBuffer.append(Text);
}

void TElementFramer::Consume(std::size_t End)
{
    FPos = End;
    FInElement = false;
    FDropping = false;
    FHeadEnd = std::string::npos;
    // This may free the buffer, so views into it, such as Head and Text in Next, must not be used
    // after Consume.
    if (FPos == FBuffer.size() && FBuffer.capacity() > KeptCapacity) {
        sodium_memzero(FBuffer.data(), FBuffer.size());
        std::string().swap(FBuffer);
        FPos = 0;
    }
}

void TElementFramer::WipeConsumed()
{
    // The size stays as it is, so the offsets and any unread text after FPos remain valid.
    if (FPos > 0)
        sodium_memzero(FBuffer.data(), FPos);
}

TElementFramer::TResult TElementFramer::Wait() const
{
    // Asked only when no element is complete, so a long run of complete elements is no overflow.
    // Exactly MaxPending bytes may still wait.
    return Pending() > MaxPending ? TResult::Overflow : TResult::NeedMore;
}

TElementFramer::TResult TElementFramer::Next(TVoxlin::tag& Element)
{
    bool Complete = false;
    if (!FInElement) {
        while (FPos < FBuffer.size() && IsSpace(FBuffer[FPos]))
            ++FPos;
        if (FPos == FBuffer.size()) {
            Consume(FPos);
            return TResult::NeedMore;
        }
        if (FBuffer[FPos] != '<')
            return TResult::Garbage;
        FInElement = true;
        FHeadEnd = std::string::npos;
        FScanned = FPos + 1;
    }
    if (FHeadEnd == std::string::npos) {
        const std::size_t End = FBuffer.find('>', FScanned);
        if (End == std::string::npos) {
            FScanned = FBuffer.size();
            return Wait();
        }
        FHeadEnd = End;
        FScanned = End + 1;
        const std::string_view Head = std::string_view(FBuffer).substr(FPos, End + 1 - FPos);
        if (!HeadsWithin(Head, MaxAttributes)) {
            if (HeadName(Head) != "j")
                return TResult::Garbage;
            FDropping = true;
            // A self-closing head is the whole element; waiting for a closing tag would swallow
            // the next one.
            if (Head.size() >= 2 && Head[Head.size() - 2] == '/') {
                Consume(End + 1);
                return TResult::Dropped;
            }
        } else {
            TVoxlin::ScanElement(Element, Complete, Head);
            if (Element.name != "j")
                return TResult::Garbage;
            if (Complete) {
                Consume(End + 1);
                return TResult::Element;
            }
        }
    }
    const std::size_t Close = FBuffer.find(CloseTag, FScanned);
    if (Close == std::string::npos) {
        const std::size_t Tail = CloseTag.size() - 1;
        // The last three bytes may begin a closing tag cut between two pieces, such as "</" now
        // and "j>" later, so they are searched again: of 100 bytes, from 97. The search never goes
        // back into the head.
        FScanned = std::max(FHeadEnd + 1, FBuffer.size() > Tail ? FBuffer.size() - Tail : 0);
        return Wait();
    }
    const std::size_t End = Close + CloseTag.size();
    const std::string_view Text = std::string_view(FBuffer).substr(FPos, End - FPos);
    // The element's own head was checked when it was found, so only the text after it is checked
    // here.
    if (FDropping || !HeadsWithin(Text.substr(FHeadEnd + 1 - FPos), MaxAttributes)) {
        Consume(End);
        return TResult::Dropped;
    }
    TVoxlin::ScanElement(Element, Complete, Text);
    Consume(End);
    return TResult::Element;
}
