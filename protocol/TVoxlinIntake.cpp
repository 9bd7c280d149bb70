// The stream intake: received pieces cut into top-level `j` elements.
#include "TVoxlin.h"
#include "TVoxlinText.h"

#include <algorithm>
#include <string>
#include <unordered_map>

using voxlin_text::CloseTag;
using voxlin_text::ScanHead;
using voxlin_text::THead;

namespace {

constexpr std::string_view kCloseJ = "</j>";

} // namespace

std::string_view TVoxlin::ReceiveBuffer() const
{
    return std::string_view(FReceiveBuffer).substr(FReceivePos);
}

void TVoxlin::ResetWait()
{
    FWait = TWait::None;
    FWaitScanned = 0;
    FWaitHeadEnd = 0;
}

void TVoxlin::ReceiveData(std::string_view Text)
{
    FReceiveBuffer.append(Text);
    ++FIntakeRuns;

    // Close-tag searches of dropped elements in this call: for a name, the
    // search from `from` found `at` (npos: none up to the end of the buffer).
    // Later searches for the same name starting in [from, at] have the same
    // answer, which keeps runs of unclosed elements linear.
    struct TSearch {
        std::size_t from;
        std::size_t at;
    };
    std::unordered_map<std::string, TSearch> searches;
    auto findClose = [&](const std::string& close, std::size_t from) {
        auto [it, fresh] = searches.try_emplace(close, TSearch{0, 0});
        TSearch& s = it->second;
        if (fresh || from < s.from || (s.at != std::string::npos && from > s.at))
            s = {from, FReceiveBuffer.find(close, from)};
        return s.at;
    };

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
            if (buffer.size() == FWaitScanned || q == buffer.size()) {
                FWaitHeadEnd = q;
                FWaitScanned = buffer.size();
                break;
            }
            FWait = TWait::None;
        } else if (FWait == TWait::Head) {
            if (buffer.find('>', FWaitScanned) == std::string_view::npos) {
                FWaitScanned = buffer.size();
                break;
            }
            FWait = TWait::None;
        } else if (FWait == TWait::Body) {
            const std::size_t from = std::max(FWaitHeadEnd, FWaitScanned - std::min(FWaitScanned, kCloseJ.size() - 1));
            if (buffer.find(kCloseJ, from) == std::string_view::npos) {
                FWaitScanned = buffer.size();
                break;
            }
            FWait = TWait::None;
            closeFrom = from;
        }

        // Text before the first '<' can never belong to an element.
        const std::size_t lt = buffer.find('<', start);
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
                const std::string close = CloseTag(head.name);
                const std::size_t at = findClose(close, headEnd);
                if (at != std::string::npos)
                    next = at + close.size();
            }
            FReceivePos = next;
            continue;
        }

        tag element;
        std::size_t next = headEnd;
        if (!head.selfClosing) {
            const std::size_t at = buffer.find(kCloseJ, std::max(headEnd, closeFrom));
            if (at == std::string_view::npos) {
                FWait = TWait::Body;
                FWaitHeadEnd = headEnd;
                FWaitScanned = buffer.size();
                break;
            }
            element.body.assign(buffer.substr(headEnd, at - headEnd));
            next = at + kCloseJ.size();
        }
        element.name.assign(1, 'j');
        element.attributes = ParseAttributes(head.attributes);
        // The buffer moves past the element before it is dispatched, so a
        // handler that feeds more text never sees this element again.
        FReceivePos = next;
        const std::size_t runs = FIntakeRuns;
        DispatchElement(element);
        if (FIntakeRuns != runs)
            searches.clear(); // a nested intake has moved the buffer
    }

    // Forget what was consumed. What remains is at most one waiting element,
    // and the offsets that remember it move with it.
    if (FReceivePos > 0) {
        const std::size_t consumed = FReceivePos;
        FReceiveBuffer.erase(0, consumed);
        FReceivePos = 0;
        if (FWait != TWait::None) {
            FWaitScanned -= std::min(FWaitScanned, consumed);
            FWaitHeadEnd -= std::min(FWaitHeadEnd, consumed);
        }
    }
    if (FReceiveBuffer.size() > MaxReceiveBuffer) {
        FReceiveBuffer.clear();
        FReceiveBuffer.shrink_to_fit();
        ResetWait();
        ++FReceiveOverflows;
    }
}
