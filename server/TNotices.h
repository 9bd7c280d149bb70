// TNotices: the texts of the messages the server sends from its own name
// (TNames::ServerUser, nickname ServerNickName): a message that was not
// delivered, a login that was refused, an account that was made. This is the
// one table that a login's result maps through to the words its user reads.
//
// Pure functions of their arguments; every element they give is encoded with
// the engine's codec and is complete, ready to be written.
#pragma once

#include "TDirectory.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace TNotices {
inline constexpr std::string_view ServerNickName = "Voxlin server";
inline constexpr std::string_view NotDeliveredSubject = "Not delivered";
inline constexpr std::string_view LoginRefusedSubject = "Login refused";
inline constexpr std::string_view AccountCreatedSubject = "Account created";
// The reason given when a message could not be kept for its recipient
// because the store failed (a full disk, an I/O error).
inline constexpr std::string_view CannotKeep = "The server cannot keep messages just now.";
// The reason of a login the server could not check (its database cannot be
// reached, or it is out of memory).
inline constexpr std::string_view CannotCheck = "The server cannot check your account just now; try again in a moment.";
// A "Not delivered" notice quotes at most this many characters (code points)
// of the text that was not delivered, after its reason and a blank line.
inline constexpr std::size_t MaxQuotedChars = 1000;

// Why a login is refused; every refusal the server explains.
enum class TRefusal {
    WrongPassword,
    NameNotAllowed,
    TooManySessions,
    Throttled,
    RegistrationClosed,
    TooManyLogins,    // from the source address (TAddressLimits)
    TooManyCreations, // from the source address (TAddressLimits)
    Unavailable,      // the server could not check the account just now (CannotCheck)
};

// The refusal a directory result stands for; none for a login that went
// through.
std::optional<TRefusal> RefusalOf(TDirectory::TLogin Result);
// The words of a refusal, for the login name Name as the user typed it.
// RetrySeconds serves Throttled; MaxSessions serves TooManySessions. Told is
// the directory's reason for the result (TDirectory::Reason: it knows the
// address's wait), the words of TooManyLogins and TooManyCreations.
std::string RefusalText(TRefusal Refusal, std::string_view Name, std::int64_t RetrySeconds, std::size_t MaxSessions,
                        std::string_view Told = {});

// A message element from the server: From is ServerUser.
std::string ServerNote(std::string_view Subject, std::string_view Thread, std::string_view Say);
std::string LoginRefused(std::string_view Text);
std::string AccountCreated(std::string_view Name);
// Subject NotDeliveredSubject, the original's thread; its text is Reason,
// then, when Text is not empty, a blank line and the start of Text (at most
// MaxQuotedChars characters, never cut inside a UTF-8 sequence).
std::string NotDelivered(std::string_view Thread, std::string_view Reason, std::string_view Text);
// The start of Text within MaxQuotedChars code points.
std::string_view QuotedStart(std::string_view Text);
} // namespace TNotices
