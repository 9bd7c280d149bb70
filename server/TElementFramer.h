// TElementFramer: cuts one peer's byte stream into top-level `j` elements.
//
// Text arrives in pieces cut anywhere. The framer remembers how far it has
// searched for the end of the element under way, so every byte is looked at a
// bounded number of times whatever the sizes of the pieces. Each element is
// read with the engine's own scanner, unless one of its heads (its own or a
// child's) holds more than MaxAttributes attributes: such an element is
// passed over unparsed.
#pragma once

#include "TVoxlin.h"

#include <cstddef>
#include <string>
#include <string_view>

class TElementFramer {
public:
    enum class TResult {
        Element,  // Next filled the tag with one complete `j` element
        Dropped,  // one complete element was passed over: a head in it has
                  // more than MaxAttributes attributes; the tag is untouched
        NeedMore, // nothing complete yet; the text waits for more
        Garbage,  // the stream holds something other than `j` elements
        Overflow, // more than MaxPending bytes wait without a complete element
    };

    static constexpr std::size_t MaxPending = TVoxlin::MaxReceiveBuffer;
    static constexpr std::size_t MaxAttributes = 16;
    // Once the buffer is all consumed, a larger allocation than this is
    // released at once; a smaller one is kept, its text until the next Append.
    static constexpr std::size_t KeptCapacity = 64 * 1024;

    void Append(std::string_view Text);
    // White space between elements is passed over. After Garbage or Overflow
    // the stream cannot be read any further. The tag's views are its own
    // copies and stay valid until the next Next.
    TResult Next(TVoxlin::tag& Element);
    std::size_t Pending() const { return FBuffer.size() - FPos; }
    // Overwrites with zeros what the framer still holds of the elements
    // already returned (for a login, whose text carries a password). Their
    // bytes stay in the buffer until the next Append. Whenever the framer
    // moves its text down, grows its buffer or releases an allocation, it
    // wipes the bytes it leaves behind, so no copy of them outlives this.
    void WipeConsumed();

    // Whether every head in Text (every '<' up to its next '>') holds at most
    // Max attributes, counted as the '=' signs outside quotes.
    static bool HeadsWithin(std::string_view Text, std::size_t Max);

private:
    void Consume(std::size_t End);
    TResult Wait() const;

    std::string FBuffer;
    std::size_t FPos = 0;             // FBuffer[0, FPos) is consumed
    bool FInElement = false;          // FBuffer[FPos] is the '<' of an element
    bool FDropping = false;           // the element under way is passed over
    std::size_t FHeadEnd = std::string::npos; // its head's '>', once found
    std::size_t FScanned = 0;         // searched up to here without a match
};
