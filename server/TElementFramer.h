// TElementFramer: cuts one peer's byte stream into top-level `j` elements.
//
// Text arrives in pieces cut anywhere. The framer remembers how far it has
// searched for the end of the element under way, so every byte is looked at a
// bounded number of times whatever the sizes of the pieces. Each element is
// read with the engine's own scanner.
#pragma once

#include "TVoxlin.h"

#include <cstddef>
#include <string>
#include <string_view>

class TElementFramer {
public:
    enum class TResult {
        Element,  // Next filled the tag with one complete `j` element
        NeedMore, // nothing complete yet; the text waits for more
        Garbage,  // the stream holds something other than `j` elements
        Overflow, // more than MaxPending bytes wait without a complete element
    };

    static constexpr std::size_t MaxPending = TVoxlin::MaxReceiveBuffer;

    void Append(std::string_view Text);
    // White space between elements is passed over. After Garbage or Overflow
    // the stream cannot be read any further.
    TResult Next(TVoxlin::tag& Element);
    std::size_t Pending() const { return FBuffer.size() - FPos; }

private:
    void Consume(std::size_t End);
    TResult Wait() const;

    std::string FBuffer;
    std::size_t FPos = 0;             // FBuffer[0, FPos) is consumed
    bool FInElement = false;          // FBuffer[FPos] is the '<' of an element
    std::size_t FHeadEnd = std::string::npos; // its head's '>', once found
    std::size_t FScanned = 0;         // searched up to here without a match
};
