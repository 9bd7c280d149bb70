#include "TElementFramer.h"

#include <algorithm>

namespace {
constexpr std::string_view CloseTag = "</j>";

bool IsSpace(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }
} // namespace

void TElementFramer::Append(std::string_view Text)
{
    if (FPos > 0 && FPos * 2 >= FBuffer.size()) {
        FBuffer.erase(0, FPos);
        if (FHeadEnd != std::string::npos)
            FHeadEnd -= FPos;
        FScanned = FScanned > FPos ? FScanned - FPos : 0;
        FPos = 0;
    }
    FBuffer.append(Text);
}

void TElementFramer::Consume(std::size_t End)
{
    FPos = End;
    FInElement = false;
    FHeadEnd = std::string::npos;
    if (FPos == FBuffer.size()) {
        FBuffer.clear();
        FPos = 0;
    }
}

TElementFramer::TResult TElementFramer::Wait() const
{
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
        TVoxlin::ScanElement(Element, Complete, std::string_view(FBuffer).substr(FPos, End + 1 - FPos));
        if (Element.name != "j")
            return TResult::Garbage;
        if (Complete) {
            Consume(End + 1);
            return TResult::Element;
        }
    }
    const std::size_t Close = FBuffer.find(CloseTag, FScanned);
    if (Close == std::string::npos) {
        const std::size_t Tail = CloseTag.size() - 1;
        FScanned = std::max(FHeadEnd + 1, FBuffer.size() > Tail ? FBuffer.size() - Tail : 0);
        return Wait();
    }
    const std::size_t End = Close + CloseTag.size();
    TVoxlin::ScanElement(Element, Complete, std::string_view(FBuffer).substr(FPos, End - FPos));
    Consume(End);
    return TResult::Element;
}
