/*
 * Holds fixed sentences as compile-time views, so using them needs no network header.
 */
#pragma once

#include <string_view>

namespace qm::relay {

// The relay's sentences, for callers that need no more of it.
inline constexpr std::string_view NO_RELAY_TEXT = "this build has no relay";
inline constexpr std::string_view OFFLINE_TEXT =
    "Can't reach the internet. Check this computer's connection";
// join_relay gives this whenever the relay's first message isn't a timely "ready " text.
inline constexpr std::string_view NOT_ONLINE_TEXT =
    "That computer isn't online. Check that it's awake and sharing";
// join_relay gives this before connecting when valid_room refuses the room.
inline constexpr std::string_view NO_SUCH_COMPUTER_TEXT =
    "No computer has that code. Check it, and that it allows other networks";
inline constexpr std::string_view TOO_MANY_TEXT = "Too many tries. Wait a minute and try again";
inline constexpr std::string_view BAD_HEADER_TEXT = "failed to parse header value";

}  // namespace qm::relay
