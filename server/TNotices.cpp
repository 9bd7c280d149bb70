/*
 * Turns login results and delivery failures into the words a user reads, and wraps such words in a
 * complete message element. A refused login goes from RefusalOf to RefusalText, whose plain text
 * LoginRefused can then wrap. LoginRefused, AccountCreated and NotDelivered all end in ServerNote,
 * where the encoding happens, so text must reach them unencoded or it would be encoded twice.
 */
#include "TNotices.h"

#include "TNames.h"
#include "TVoxlin.h"

namespace TNotices {
// No directory result gives TooManySessions; a caller that enforces the session limit has to
// choose that refusal itself.
std::optional<TRefusal> RefusalOf(TDirectory::TLogin Result)
{
    switch (Result) {
    case TDirectory::TLogin::Refused:
        return TRefusal::WrongPassword;
    case TDirectory::TLogin::NameNotAllowed:
        return TRefusal::NameNotAllowed;
    case TDirectory::TLogin::Throttled:
        return TRefusal::Throttled;
    case TDirectory::TLogin::RegistrationClosed:
        return TRefusal::RegistrationClosed;
    case TDirectory::TLogin::TooManyLogins:
        return TRefusal::TooManyLogins;
    case TDirectory::TLogin::TooManyCreations:
        return TRefusal::TooManyCreations;
    case TDirectory::TLogin::Unavailable:
        return TRefusal::Unavailable;
    case TDirectory::TLogin::Accepted:
    case TDirectory::TLogin::Created:
        break;
    }
    return std::nullopt;
}

// Name goes in as typed, so the result still needs encoding before it is put in an element.
// Leaving Told at its default gives an empty text for TooManyLogins and TooManyCreations.
std::string RefusalText(TRefusal Refusal, std::string_view Name, std::int64_t RetrySeconds, std::size_t MaxSessions,
                        std::string_view Told)
{
    const std::string N(Name);
    switch (Refusal) {
    case TRefusal::WrongPassword:
        return "The password for " + N + " is not right.";
    case TRefusal::NameNotAllowed:
        return N + " is not allowed as a user name.";
    case TRefusal::TooManySessions:
        return N + " already has " + std::to_string(MaxSessions) + " sessions.";
    case TRefusal::Throttled:
        return "Too many wrong passwords for " + N + ": try again in " + std::to_string(RetrySeconds) + " s.";
    case TRefusal::RegistrationClosed:
        return "This server does not make new accounts.";
    case TRefusal::TooManyLogins:
    case TRefusal::TooManyCreations:
        return std::string(Told);
    case TRefusal::Unavailable:
        return std::string(CannotCheck);
    }
    return {};
}

std::string ServerNote(std::string_view Subject, std::string_view Thread, std::string_view Say)
{
    std::string E = "<j type='message'><from name='";
    E += TVoxlin::EncodeAttribute(ServerNickName);
    E += "'>";
    E += TVoxlin::EncodeBody(TNames::ServerUser);
    E += "</from><subject>";
    E += TVoxlin::EncodeBody(Subject);
    E += "</subject><thread>";
    E += TVoxlin::EncodeBody(Thread);
    E += "</thread><say>";
    E += TVoxlin::EncodeBody(Say);
    E += "</say><ext></ext><priority></priority></j>";
    return E;
}

std::string LoginRefused(std::string_view Text) { return ServerNote(LoginRefusedSubject, "", Text); }

std::string AccountCreated(std::string_view Name)
{
    return ServerNote(AccountCreatedSubject, "", "The account " + std::string(Name) + " was created on this server.");
}

std::string_view QuotedStart(std::string_view Text)
{
    std::size_t Chars = 0;
    for (std::size_t I = 0; I < Text.size(); ++I) {
        // A byte that starts a code point (not a continuation byte 10xxxxxx).
        if ((static_cast<unsigned char>(Text[I]) & 0xC0) != 0x80 && Chars++ == MaxQuotedChars)
            return Text.substr(0, I);
    }
    return Text;
}

std::string NotDelivered(std::string_view Thread, std::string_view Reason, std::string_view Text)
{
    std::string Say(Reason);
    if (!Text.empty()) {
        Say += "\n\n";
        // The quote is cut before ServerNote encodes it, so the limit counts original characters
        // and no escape sequence is split.
        Say += QuotedStart(Text);
    }
    return ServerNote(NotDeliveredSubject, Thread, Say);
}
} // namespace TNotices
