/*
 * Turns text into a signed 32-bit integer: leading blanks are skipped, a prefix selects
 * hexadecimal or decimal, and the chosen parser reports success as a bool. Value is written only
 * once the whole text has been accepted, and the exception is raised in one place, at the
 * outermost call.
 */
#include "SysUtils.h"

#include <cstdint>

namespace {

int HexDigit(char C)
{
    if (C >= '0' && C <= '9')
        return C - '0';
    if (C >= 'a' && C <= 'f')
        return C - 'a' + 10;
    if (C >= 'A' && C <= 'F')
        return C - 'A' + 10;
    return -1;
}

bool ParseHex(const std::string& S, std::size_t I, int& Value)
{
    std::size_t Digits = S.size() - I;
    if (Digits < 1 || Digits > 8)
        return false;
    std::uint32_t Pattern = 0;
    for (; I < S.size(); ++I) {
        int D = HexDigit(S[I]);
        if (D < 0)
            return false;
        Pattern = Pattern << 4 | static_cast<std::uint32_t>(D);
    }
    // Eight digits fill all 32 bits, so the top bit becomes the sign: "$80000000" gives
    // -2147483648.
    Value = static_cast<std::int32_t>(Pattern);
    return true;
}

bool ParseDecimal(const std::string& S, std::size_t I, int& Value)
{
    bool Negative = false;
    if (I < S.size() && (S[I] == '+' || S[I] == '-'))
        Negative = S[I++] == '-';
    if (I == S.size())
        return false;
    // "-2147483648" passes, "2147483648" does not.
    const std::int64_t Limit = Negative ? std::int64_t{INT32_MAX} + 1 : INT32_MAX;
    std::int64_t Magnitude = 0;
    for (; I < S.size(); ++I) {
        if (S[I] < '0' || S[I] > '9')
            return false;
        Magnitude = Magnitude * 10 + (S[I] - '0');
        if (Magnitude > Limit)
            return false;
    }
    Value = static_cast<int>(Negative ? -Magnitude : Magnitude);
    return true;
}

bool Parse(const std::string& S, int& Value)
{
    std::size_t I = 0;
    while (I < S.size() && S[I] == ' ')
        ++I;
    if (I < S.size() && (S[I] == '$' || S[I] == 'x' || S[I] == 'X'))
        return ParseHex(S, I + 1, Value);
    if (I + 1 < S.size() && S[I] == '0' && (S[I + 1] == 'x' || S[I + 1] == 'X'))
        return ParseHex(S, I + 2, Value);
    return ParseDecimal(S, I, Value);
}

} // namespace

int StrToInt(const std::string& S)
{
    int Value = 0;
    if (!Parse(S, Value))
        throw EConvertError("'" + S + "' is not a valid integer value");
    return Value;
}
