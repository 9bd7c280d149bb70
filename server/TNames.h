// TNames: the rules for user names, and the keys that tell two names apart.
//
// A valid name is well-formed UTF-8 of 1 to MaxUserNameBytes bytes, in
// Unicode normalisation form NFC, with no control character, no format
// character (bidi controls, zero-width characters), no other default
// ignorable character, no whitespace, no unassigned or private-use code point
// and no blank symbol (a character that draws nothing: BlankSymbols), and it
// passes ICU's spoof checks (TR39): it mixes scripts no more than the
// moderately restrictive level allows (one script, or Latin with one other
// that is neither Cyrillic nor Greek, Han with Kana and so on), mixes no
// digits of different systems and hides nothing in stacked or overlaid marks.
//
// Two valid names name the same account when their Fold keys are equal
// (NFKC with case folding: "Echo", "ECHO" and the full-width "ｅｃｈｏ" are all
// "echo"). The Skeleton key is the TR39 skeleton of the Fold key; two names
// with the same Fold key have the same Skeleton key.
//
// Look-alikes. Folding loses what the eye sees ("aIice" folds to "aiice",
// whose skeleton is no longer alice's), so a name is compared by its Looks:
// the skeletons of the name as typed, of its Fold key and of its upper-case
// form. A name one of whose Looks is one of another account's Looks is a
// look-alike of it and may not be made beside it: "ech\u043e" with a Cyrillic
// о, "a1ice" and "aIice" beside "alice", "b0b" beside "bob" (B0B looks like
// BOB). A name is Reserved when it folds to a reserved name, or when one of
// its Looks, with punctuation and symbols taken out, equals the skeleton of a
// reserved name in any mix of cases with its punctuation taken out:
// "ECH0", "echo.", "voxIin-server", "voxlin_server", "VoxlinServer".
//
// Every function is pure and may be called from any thread; the ICU objects
// it uses are made once and never changed.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace TNames {

// The longest valid name, in bytes of UTF-8. A longer name is TooLong.
constexpr std::size_t MaxUserNameBytes = 64;

// Names nobody can register: the server's echo user and the server's own
// name. Every name that folds or looks like one of them is Reserved too.
constexpr std::string_view EchoUser = "echo";
constexpr std::string_view ServerUser = "voxlin-server";
constexpr std::array<std::string_view, 2> ReservedNames = {EchoUser, ServerUser};

// Symbols that draw nothing, though they are neither whitespace nor default
// ignorable: the blank Braille pattern and the null notehead. A name holding
// one is ForbiddenCharacter.
constexpr std::array<char32_t, 2> BlankSymbols = {U'\u2800', U'\U0001D159'};

enum class TVerdict {
    Valid,
    Empty,
    TooLong,            // more than MaxUserNameBytes bytes
    NotUtf8,            // ill-formed UTF-8 (overlong forms and surrogates included)
    NotNfc,             // well-formed, but not in normalisation form NFC
    ForbiddenCharacter, // a control, format, default ignorable, whitespace, unassigned,
                        // private-use code point or blank symbol
    Spoofable,          // flagged by the spoof checker: mixed scripts, mixed digits, hidden marks
    Reserved,           // folds or looks like one of ReservedNames
};

// The comparison keys of a valid name, all UTF-8: Fold and Skeleton tell
// accounts apart; Looks (one to three distinct skeletons, Skeleton among
// them) tell look-alikes.
struct TKeys {
    std::string Fold;
    std::string Skeleton;
    std::vector<std::string> Looks;
};

// Checks Name against the rules above. When the result is Valid and Keys is
// given, fills it with the name's keys; otherwise leaves it untouched.
TVerdict Check(std::string_view Name, TKeys* Keys = nullptr);

// The keys of any well-formed text (used for names already known to be
// valid, and for names a peer asks about); empty keys for ill-formed UTF-8.
TKeys KeysOf(std::string_view Name);

// A short English text for a verdict ("valid", "too long", ...).
const char* Describe(TVerdict Verdict);

} // namespace TNames
