#pragma once

#include <array>
#include <string_view>

namespace http {

// The causes the service itself turns clients away for, as its event sink hears them (events::Refused). Fixed
// words, so that counters and journal lines can be searched for them.
namespace refusal {
// A request with a browser's headers (Origin, Sec-Fetch-*): the ward clients are not browsers.
inline constexpr std::string_view kBrowser = "browser";
// A request for a host name that is not one of the service's names nor an address of this machine.
inline constexpr std::string_view kHost = "host";
// A connection from an address outside the allowed clients, closed at accept.
inline constexpr std::string_view kClientNotAllowed = "client-not-allowed";
// A connection over the client's share of connections, closed at accept.
inline constexpr std::string_view kConnectionsPerClient = "connections-per-client";
// A trusted proxy's connection without a valid PROXY header, or a PROXY header from anyone else.
inline constexpr std::string_view kProxyHeader = "proxy-header";
// A body over the limit (413).
inline constexpr std::string_view kBodyTooLarge = "body-too-large";
// No memory for the body within the time-out (503), or for keeping a connection just accepted (closed at
// once).
inline constexpr std::string_view kMemory = "memory";
// A request that found all of the module pool's instances busy (500 with Retry-After).
inline constexpr std::string_view kModulesBusy = "modules-busy";
// A connection closed at once because no thread could be made to serve it.
inline constexpr std::string_view kNoThread = "no-thread";
// A connection closed at once because the process had no descriptor left.
inline constexpr std::string_view kNoDescriptor = "no-descriptor";
}  // namespace refusal

inline constexpr std::array kRefusalCauses = {
    refusal::kBrowser,     refusal::kHost,         refusal::kClientNotAllowed, refusal::kConnectionsPerClient,
    refusal::kProxyHeader, refusal::kBodyTooLarge, refusal::kMemory,           refusal::kModulesBusy,
    refusal::kNoThread,    refusal::kNoDescriptor,
};

}  // namespace http
