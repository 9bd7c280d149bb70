// Exceptions and the integer conversion of the platform layer.
#pragma once

#include <stdexcept>
#include <string>

// Base of every exception the windows raise; what() is the message that the
// exception box shows (the box adds the full stop).
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A text that is not a number of the expected kind.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// Converts S to a signed 32-bit integer. Accepted: optional leading blanks,
// then either an optional "+" or "-" directly followed by decimal digits whose
// value fits in 32 bits, or one of the prefixes "$", "x", "X", "0x", "0X"
// followed by one to eight hexadecimal digits taken as a 32-bit pattern
// ("$FFFFFFFF" gives -1). Nothing may follow the digits. Any other text, the
// empty text included, throws EConvertError with the message
// "'S' is not a valid integer value".
int StrToInt(const std::string& S);
