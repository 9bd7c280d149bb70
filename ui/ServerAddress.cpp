/*
 * Splits a typed server text into host, port and TLS flag; text in no known form becomes the host
 * as it stands. ParseServer takes off the scheme and picks the default port, ParseHostAndPort
 * tells brackets and colons apart, and Make fills in an empty port.
 */
#include "ServerAddress.h"

#include <algorithm>
#include <cctype>

namespace {
TServerAddress Make(std::string_view Host, std::string_view Port, std::string_view DefaultPort)
{
    return {std::string(Host), std::string(Port.empty() ? DefaultPort : Port)};
}

constexpr std::string_view TlsScheme = "tls://";

bool StartsWithTlsScheme(std::string_view Text)
{
    // The size is tested first because std::equal would read past the end of a shorter Text.
    return Text.size() >= TlsScheme.size() &&
           std::equal(TlsScheme.begin(), TlsScheme.end(), Text.begin(), [](char Scheme, char C) {
               return Scheme == std::tolower(static_cast<unsigned char>(C));
           });
}

TServerAddress ParseHostAndPort(std::string_view Text, std::string_view DefaultPort)
{
    if (Text.starts_with('[')) {
        const std::size_t Close = Text.find(']');
        if (Close != std::string_view::npos) {
            // For "[::1]:5222" Close is 4, the host is "::1" and Rest is ":5222".
            const std::string_view Rest = Text.substr(Close + 1);
            if (Rest.empty())
                return Make(Text.substr(1, Close - 1), {}, DefaultPort);
            if (Rest.starts_with(':'))
                return Make(Text.substr(1, Close - 1), Rest.substr(1), DefaultPort);
        }
        return Make(Text, {}, DefaultPort);
    }
    const std::size_t Colon = Text.find(':');
    if (Colon == std::string_view::npos || Text.find(':', Colon + 1) != std::string_view::npos)
        return Make(Text, {}, DefaultPort);
    return Make(Text.substr(0, Colon), Text.substr(Colon + 1), DefaultPort);
}
} // namespace

TServerAddress ParseServer(std::string_view Text, std::string_view DefaultPort)
{
    if (!StartsWithTlsScheme(Text))
        return ParseHostAndPort(Text, DefaultPort);
    TServerAddress Address = ParseHostAndPort(Text.substr(TlsScheme.size()), DefaultTlsPort);
    Address.Tls = true;
    return Address;
}
