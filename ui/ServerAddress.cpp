#include "ServerAddress.h"

namespace {
TServerAddress Make(std::string_view Host, std::string_view Port, std::string_view DefaultPort)
{
    return {std::string(Host), std::string(Port.empty() ? DefaultPort : Port)};
}
} // namespace

TServerAddress ParseServer(std::string_view Text, std::string_view DefaultPort)
{
    if (Text.starts_with('[')) {
        const std::size_t Close = Text.find(']');
        if (Close != std::string_view::npos) {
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
