// The main window's Server field read as a host and a port.
#pragma once

#include <string>
#include <string_view>

// The port of a TLS server when the field names none.
inline constexpr const char* DefaultTlsPort = "5223";

struct TServerAddress {
    std::string Host; // a host name, a dotted IPv4 address or an IPv6 address without brackets
    std::string Port; // the port as typed (a number or a service name), or the default
    bool Tls = false; // the text began with "tls://"
};

// Reads Text in one of the forms
//   host            name or IPv4 address, the port is DefaultPort
//   host:port       the port after the only colon
//   [ipv6]:port     an IPv6 address in brackets, then the port
//   [ipv6]          an IPv6 address in brackets, the port is DefaultPort
//   ipv6            two colons or more and no brackets: a bare IPv6 address,
//                   the port is DefaultPort
// An empty port ("host:", "[::1]:") is DefaultPort. Anything else, such as
// "[::1" or "[::1]x", is taken whole as the host, so the connection attempt
// fails with "host not found" and says what was typed. Nothing is trimmed.
// Text that begins with "tls://" (the scheme in any case) asks for TLS: the
// rest is read in the forms above, with DefaultTlsPort as the default port.
TServerAddress ParseServer(std::string_view Text, std::string_view DefaultPort);
