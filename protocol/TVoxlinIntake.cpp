// The stream intake: received pieces cut into top-level `j` elements.
#include "TVoxlin.h"
#include "TVoxlinText.h"

#include <algorithm>
#include <cstdint>
#include <string>

using voxlin_text::CountWork;
using voxlin_text::Find;
using voxlin_text::ScanHead;
using voxlin_text::THead;

namespace {

constexpr std::string_view kCloseJ = "</j>";

} // namespace

std::string_view TVoxlin::ReceiveBuffer() const
{
    return std::string_view(FReceiveBuffer).substr(FReceivePos);
}

void TVoxlin::DiscardReceived()
{
    FStreamBase += FReceiveBuffer.size();
    FReceiveBuffer.clear();
    FReceivePos = 0;
    ResetWait();
    if (FCloseTagsBuilt)
        ReleaseCloseTags();
}

void TVoxlin::ResetWait()
{
    FWait = TWait::None;
    FWaitScanned = 0;
    FWaitHeadEnd = 0;
}

std::size_t TVoxlin::IndexCloseTags(std::string_view Name, std::uint64_t From)
{
    const std::string_view buffer = FReceiveBuffer;
    std::size_t p = static_cast<std::size_t>(std::max(FCloseTagsTo, FStreamBase) - FStreamBase);
    std::size_t found = std::string_view::npos;
    for (;;) {
        std::size_t q, k;
        if (FCloseTagCut != kNoCloseTag && FCloseTagCut >= FStreamBase) {
            // The name of the close tag at the end was cut: read on from
            // where that reading stopped.
            q = static_cast<std::size_t>(FCloseTagCut - FStreamBase);
            k = std::max(p, q + 2);
        } else {
            q = Find(buffer, "</", p);
            if (q == std::string_view::npos) {
                // A '<' at the end may begin a close tag with the next text.
                p = std::max(p, buffer.size() - (buffer.ends_with('<') ? 1 : 0));
                break;
            }
            k = q + 2;
        }
        FCloseTagCut = kNoCloseTag;
        // A close tag's name runs to its '>' and holds no space or '/'.
        const std::size_t nameFrom = k;
        while (k < buffer.size() && buffer[k] != ' ' && buffer[k] != '/' && buffer[k] != '>')
            ++k;
        CountWork(k - nameFrom + 1);
        if (k == buffer.size()) {
            FCloseTagCut = FStreamBase + q;
            p = k;
            break;
        }
        p = q + 2; // "</" cannot start at q + 1
        if (buffer[k] != '>' || k == q + 2)
            continue;
        const std::string_view name = buffer.substr(q + 2, k - q - 2);
        const std::size_t index = FCloseTagList.size();
        FCloseTagList.push_back({FStreamBase + q, kNoCloseTag});
        auto [entry, fresh] = FCloseTags.try_emplace(std::string(name), TCloseName{index, index});
        if (!fresh) {
            if (entry->second.first == kNoCloseTag)
                entry->second.first = index;
            else
                FCloseTagList[entry->second.last].next = index;
            entry->second.last = index;
        }
        if (name == Name && FStreamBase + q >= From) {
            found = q;
            break;
        }
    }
    FCloseTagsTo = FStreamBase + p;
    return found;
}

std::size_t TVoxlin::FindCloseTag(std::string_view Name, std::size_t From)
{
    const std::uint64_t from = FStreamBase + From;
    if (!FCloseTagsBuilt || from < FCloseTagsFrom) {
        ReleaseCloseTags();
        FCloseTagsFrom = FCloseTagsTo = from;
        FCloseTagsBuilt = true;
    }
    // Searches come in stream order, so a close tag before From is passed
    // for good.
    CountWork(Name.size()); // its hash
    if (const auto entry = FCloseTags.find(Name); entry != FCloseTags.end()) {
        TCloseName& tags = entry->second;
        while (tags.first != kNoCloseTag && FCloseTagList[tags.first].at < from) {
            tags.first = FCloseTagList[tags.first].next;
            CountWork(1);
        }
        if (tags.first != kNoCloseTag)
            return static_cast<std::size_t>(FCloseTagList[tags.first].at - FStreamBase);
    }
    return IndexCloseTags(Name, from);
}

void TVoxlin::ReleaseCloseTags()
{
    FCloseTagsBuilt = false;
    FCloseTagList.clear();
    FCloseTagCut = kNoCloseTag;
    if (FCloseTags.bucket_count() > 1024)
        decltype(FCloseTags)().swap(FCloseTags); // clear() would sweep every bucket each time
    else
        FCloseTags.clear();
}

void TVoxlin::ReceiveData(std::string_view Text)
{
    FReceiveBuffer.append(Text);
    CountWork(Text.size());
    // The close-tag index lives for the outermost call, nested ones included.
    struct TDepth {
        TVoxlin& voxlin;
        explicit TDepth(TVoxlin& V) : voxlin(V) { ++voxlin.FIntakeDepth; }
        ~TDepth()
        {
            if (--voxlin.FIntakeDepth == 0 && voxlin.FCloseTagsBuilt)
                voxlin.ReleaseCloseTags();
        }
    } depth(*this);

    for (;;) {
        const std::string_view buffer = FReceiveBuffer;
        const std::size_t start = FReceivePos;
        std::size_t closeFrom = 0; // where the search for "</j>" may begin

        // Resume the search for the end of the element waiting at the front.
        if (FWait == TWait::Name) {
            // A name that grows past "j" turns the verdict; spaces before the
            // name change nothing.
            std::size_t q = FWaitHeadEnd;
            while (q < buffer.size() && buffer[q] == ' ')
                ++q;
            CountWork(q - FWaitHeadEnd + 1);
            if (buffer.size() == FWaitScanned || q == buffer.size()) {
                FWaitHeadEnd = q;
                FWaitScanned = buffer.size();
                break;
            }
            FWait = TWait::None;
        } else if (FWait == TWait::Head) {
            if (Find(buffer, '>', FWaitScanned) == std::string_view::npos) {
                FWaitScanned = buffer.size();
                break;
            }
            FWait = TWait::None;
        } else if (FWait == TWait::Body) {
            const std::size_t from = std::max(FWaitHeadEnd, FWaitScanned - std::min(FWaitScanned, kCloseJ.size() - 1));
            if (Find(buffer, kCloseJ, from) == std::string_view::npos) {
                FWaitScanned = buffer.size();
                break;
            }
            FWait = TWait::None;
            closeFrom = from;
        }

        // Text before the first '<' can never belong to an element.
        const std::size_t lt = Find(buffer, '<', start);
        if (lt == std::string_view::npos) {
            FReceivePos = buffer.size();
            break;
        }
        FReceivePos = lt;

        const THead head = ScanHead(buffer.substr(lt));
        const bool isJ = head.name == "j";
        if (!head.closed) {
            if (isJ || head.name.empty()) {
                const std::size_t nameStart = static_cast<std::size_t>(head.name.data() - buffer.data());
                const bool nameCut = nameStart + head.name.size() == buffer.size();
                FWait = nameCut ? TWait::Name : TWait::Head;
                FWaitHeadEnd = nameStart;
                FWaitScanned = buffer.size();
            } else {
                FReceivePos = buffer.size(); // a cut head of another element
            }
            break;
        }
        const std::size_t headEnd = lt + head.end;
        if (head.name.empty()) { // a stray close tag or an empty tag
            FReceivePos = headEnd;
            continue;
        }
        if (!isJ) {
            // Dropped: with its body and close tag when these are here,
            // else its head alone.
            std::size_t next = headEnd;
            if (!head.selfClosing) {
                const std::size_t at = FindCloseTag(head.name, headEnd);
                if (at != std::string_view::npos)
                    next = at + head.name.size() + 3;
            }
            FReceivePos = next;
            continue;
        }

        std::size_t next = headEnd;
        std::string_view body;
        if (!head.selfClosing) {
            const std::size_t at = Find(buffer, kCloseJ, std::max(headEnd, closeFrom));
            if (at == std::string_view::npos) {
                FWait = TWait::Body;
                FWaitHeadEnd = headEnd;
                FWaitScanned = buffer.size();
                break;
            }
            body = buffer.substr(headEnd, at - headEnd);
            next = at + kCloseJ.size();
        }
        // The buffer moves past the element before it is dispatched, so a
        // handler that feeds more text never sees this element again.
        FReceivePos = next;
        DispatchHead(head.attributes, body);
    }

    // Forget what was consumed. What remains is at most one waiting element,
    // and the offsets that remember it move with it.
    if (FReceivePos > 0) {
        const std::size_t consumed = FReceivePos;
        FReceiveBuffer.erase(0, consumed);
        CountWork(FReceiveBuffer.size()); // the bytes moved to the front
        FStreamBase += consumed;
        FReceivePos = 0;
        if (FWait != TWait::None) {
            FWaitScanned -= std::min(FWaitScanned, consumed);
            FWaitHeadEnd -= std::min(FWaitHeadEnd, consumed);
        }
    }
    if (FReceiveBuffer.size() > MaxReceiveBuffer) {
        FStreamBase += FReceiveBuffer.size();
        FReceiveBuffer.clear();
        FReceiveBuffer.shrink_to_fit();
        ResetWait();
        ++FReceiveOverflows;
    }
}
