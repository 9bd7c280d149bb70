// TNames: the rules for user names, and the keys that tell two names apart.
//
// A valid name is well-formed UTF-8 of 1 to MaxUserNameBytes bytes, in
// Unicode normalisation form NFC, with no control character, no format
// character (bidi controls, zero-width characters), no other default
// ignorable character, no whitespace and no unassigned code point, and it
// passes ICU's spoof checks (TR39): it mixes scripts no more than the
// moderately restrictive level allows (one script, or Latin with one other
// that is neither Cyrillic nor Greek, Han with Kana and so on), mixes no
// digits of different systems and hides nothing in stacked or overlaid marks.
//
// Two valid names name the same account when their Fold keys are equal
// (NFKC with case folding: "Echo", "ECHO" and the full-width "ｅｃｈｏ" are all
// "echo"). A name whose Skeleton key (the TR39 skeleton of its Fold key)
// equals another account's is a look-alike of it and may not be made beside
// it: "ech\u043e" with a Cyrillic о, "a1ice" beside "alice".
//
// Every function is pure and may be called from any thread; the ICU objects
// it uses are made once and never changed.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace TNames {

// The longest valid name, in bytes of UTF-8. A longer name is TooLong.
constexpr std::size_t MaxUserNameBytes = 64;

// Names nobody can register: the server's echo user and the server's own
// name. Every name with the same Fold or Skeleton key is Reserved too.
constexpr std::string_view EchoUser = "echo";
constexpr std::string_view ServerUser = "voxlin-server";
constexpr std::array<std::string_view, 2> ReservedNames = {EchoUser, ServerUser};

enum class TVerdict {
    Valid,
    Empty,
    TooLong,            // more than MaxUserNameBytes bytes
    NotUtf8,            // ill-formed UTF-8 (overlong forms and surrogates included)
    NotNfc,             // well-formed, but not in normalisation form NFC
    ForbiddenCharacter, // a control, format, default ignorable, whitespace or unassigned code point
    Spoofable,          // flagged by the spoof checker: mixed scripts, mixed digits, hidden marks
    Reserved,           // folds or looks like one of ReservedNames
};

// The two comparison keys of a valid name, both UTF-8.
struct TKeys {
    std::string Fold;
    std::string Skeleton;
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
