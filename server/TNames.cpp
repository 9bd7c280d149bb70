/*
 * Decides whether a user name is acceptable and derives the keys by which names are compared.
 * Check goes from cheap tests to costly ones: size, UTF-8, single characters, then ICU's
 * normalization and spoof checks, and last the comparison with the reserved names by fold and by
 * look. KeysOf gives the same keys without those rules, for any well-formed text. Both share one
 * set of ICU objects, and a failure in ICU ends in empty keys or a refusal, so callers must not
 * take empty keys for a match.
 */
#include "TNames.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <unordered_set>

namespace TNames {
namespace {
// The restriction level below takes effect through USPOOF_RESTRICTION_LEVEL. With it a name mixing
// Latin and Cyrillic letters fails, while one wholly in Cyrillic can pass.
constexpr int32_t SpoofChecks = USPOOF_RESTRICTION_LEVEL | USPOOF_MIXED_NUMBERS | USPOOF_INVISIBLE |
                                USPOOF_HIDDEN_OVERLAY;
constexpr URestrictionLevel SpoofRestriction = USPOOF_MODERATELY_RESTRICTIVE;

struct TCloseSpoof {
    void operator()(USpoofChecker* Checker) const { uspoof_close(Checker); }
};

// The ICU objects, made once. Null members mean ICU's data could not be
// loaded: every name is then refused (Spoofable), none is accepted unchecked.
struct TIcu {
    // The normalizers belong to ICU and must not be deleted, unlike the spoof checker, which this
    // struct owns.
    const icu::Normalizer2* Nfc = nullptr;
    const icu::Normalizer2* NfkcFold = nullptr;
    std::unique_ptr<USpoofChecker, TCloseSpoof> Spoof;

    TIcu()
    {
        // ICU functions do nothing when handed a status that already holds a failure, so one test
        // after the last call covers them all.
        UErrorCode Status = U_ZERO_ERROR;
        Nfc = icu::Normalizer2::getNFCInstance(Status);
        NfkcFold = icu::Normalizer2::getNFKCCasefoldInstance(Status);
        USpoofChecker* Checker = uspoof_open(&Status);
        if (U_SUCCESS(Status)) {
            uspoof_setChecks(Checker, SpoofChecks, &Status);
            uspoof_setRestrictionLevel(Checker, SpoofRestriction);
        }
        Spoof.reset(Checker);
        if (U_FAILURE(Status)) {
            Nfc = NfkcFold = nullptr;
            Spoof.reset();
        }
    }
    bool Ready() const { return Nfc && NfkcFold && Spoof; }
};

const TIcu& Icu()
{
    static const TIcu Instance;
    return Instance;
}

bool Forbidden(UChar32 C)
{
    switch (u_charType(C)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_UNASSIGNED:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
        return true;
    default:
        // Catches characters that show nothing though their category is not a separator or format,
        // such as U+3164, the Hangul filler, which counts as a letter.
        return u_isUWhiteSpace(C) || u_hasBinaryProperty(C, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
               std::find(BlankSymbols.begin(), BlankSymbols.end(), static_cast<char32_t>(C)) != BlankSymbols.end();
    }
}

std::string Utf8(const icu::UnicodeString& Text)
{
    std::string Out;
    Text.toUTF8String(Out);
    return Out;
}

// Maps characters that look alike to the same text, for comparing and not for display. The result
// counts only if Status still holds success, which the callers test.
icu::UnicodeString SkeletonOf(const TIcu& I, const icu::UnicodeString& Text, UErrorCode& Status)
{
    icu::UnicodeString Skeleton;
    uspoof_getSkeletonUnicodeString(I.Spoof.get(), 0, Text, Skeleton, &Status);
    return Skeleton;
}

TKeys KeysOfText(const icu::UnicodeString& Text)
{
    const TIcu& I = Icu();
    if (!I.Ready())
        return {};
    UErrorCode Status = U_ZERO_ERROR;
    const icu::UnicodeString Fold = I.NfkcFold->normalize(Text, Status);
    icu::UnicodeString Upper = Text;
    // The root locale keeps the result independent of the machine's settings; a Turkish one would
    // turn i into a dotted capital.
    Upper.toUpper(icu::Locale::getRoot());
    TKeys Keys{Utf8(Fold), Utf8(SkeletonOf(I, Fold, Status)), {}};
    Keys.Looks.push_back(Keys.Skeleton);
    const icu::UnicodeString* Forms[] = {&Text, &Upper};
    for (const icu::UnicodeString* Form : Forms) {
        std::string Look = Utf8(SkeletonOf(I, *Form, Status));
        if (std::find(Keys.Looks.begin(), Keys.Looks.end(), Look) == Keys.Looks.end())
            Keys.Looks.push_back(std::move(Look));
    }
    if (U_FAILURE(Status))
        return {};
    return Keys;
}

// A look with its punctuation and symbols taken out, as reserved names are
// compared.
std::string Bare(std::string_view Look)
{
    const icu::UnicodeString Text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(Look.data(), static_cast<int32_t>(Look.size())));
    icu::UnicodeString Out;
    // Steps by code point, so a character stored as two UTF-16 units is tested whole. "x-y_z"
    // becomes "xyz".
    for (int32_t At = 0; At < Text.length(); At = Text.moveIndex32(At, 1)) {
        const UChar32 C = Text.char32At(At);
        if ((U_GET_GC_MASK(C) & (U_GC_P_MASK | U_GC_S_MASK)) == 0)
            Out.append(C);
    }
    return Utf8(Out);
}

// The bare skeletons of every reserved name in every mix of upper and lower
// case of its letters (the reserved names are short and ASCII), made once.
const std::unordered_set<std::string>& ReservedLooks()
{
    static const std::unordered_set<std::string> Looks = [] {
        std::unordered_set<std::string> Out;
        const TIcu& I = Icu();
        if (!I.Ready())
            return Out;
        for (std::string_view Name : ReservedNames) {
            std::vector<std::size_t> Letters;
            for (std::size_t At = 0; At < Name.size(); ++At)
                if (std::isalpha(static_cast<unsigned char>(Name[At])))
                    Letters.push_back(At);
            // Each bit of Mask stands for one letter. For "ab1", Letters is {0, 1}, and Mask 0 to
            // 3 gives ab1, Ab1, aB1 and AB1. A clear bit leaves the letter as listed, so full
            // coverage needs lower-case entries. The work doubles with each letter, and the shift
            // needs fewer than 32.
            for (std::uint32_t Mask = 0; Mask < (1u << Letters.size()); ++Mask) {
                std::string Variant(Name);
                for (std::size_t Bit = 0; Bit < Letters.size(); ++Bit) {
                    char& Letter = Variant[Letters[Bit]];
                    if (Mask & (1u << Bit))
                        Letter = static_cast<char>(std::toupper(static_cast<unsigned char>(Letter)));
                }
                UErrorCode Status = U_ZERO_ERROR;
                const icu::UnicodeString Skeleton = SkeletonOf(I, icu::UnicodeString::fromUTF8(Variant), Status);
                if (U_SUCCESS(Status))
                    Out.insert(Bare(Utf8(Skeleton)));
            }
        }
        return Out;
    }();
    return Looks;
}

// Must come before fromUTF8, which puts U+FFFD in place of malformed bytes and so could make
// different names equal. The length has to fit an int32_t, which both callers ensure first.
bool WellFormed(std::string_view Name)
{
    const auto* Bytes = reinterpret_cast<const uint8_t*>(Name.data());
    const auto Length = static_cast<int32_t>(Name.size());
    for (int32_t At = 0; At < Length;) {
        UChar32 C;
        U8_NEXT(Bytes, At, Length, C);
        if (C < 0)
            return false;
    }
    return true;
}
} // namespace

TKeys KeysOf(std::string_view Name)
{
    if (Name.size() > static_cast<std::size_t>(INT32_MAX) || !WellFormed(Name))
        return {};
    return KeysOfText(icu::UnicodeString::fromUTF8(icu::StringPiece(Name.data(), static_cast<int32_t>(Name.size()))));
}

TVerdict Check(std::string_view Name, TKeys* Keys)
{
    if (Name.empty())
        return TVerdict::Empty;
    if (Name.size() > MaxUserNameBytes)
        return TVerdict::TooLong;
    if (!WellFormed(Name))
        return TVerdict::NotUtf8;
    const icu::UnicodeString Text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(Name.data(), static_cast<int32_t>(Name.size())));
    for (int32_t At = 0; At < Text.length(); At = Text.moveIndex32(At, 1))
        if (Forbidden(Text.char32At(At)))
            return TVerdict::ForbiddenCharacter;
    const TIcu& I = Icu();
    // Stops here without ICU; otherwise ReservedLooks would be built empty, and stay so.
    if (!I.Ready())
        return TVerdict::Spoofable;
    UErrorCode Status = U_ZERO_ERROR;
    const bool Nfc = I.Nfc->isNormalized(Text, Status);
    if (U_FAILURE(Status))
        return TVerdict::Spoofable;
    if (!Nfc)
        return TVerdict::NotNfc;
    // The result is a set of bits, one for each check that failed, so 0 means none did.
    const int32_t Failed = uspoof_check2UnicodeString(I.Spoof.get(), Text, nullptr, &Status);
    if (U_FAILURE(Status) || Failed != 0)
        return TVerdict::Spoofable;
    TKeys Own = KeysOfText(Text);
    // KeysOfText returns empty keys on failure. Past this point an empty fold cannot equal that of
    // a reserved name whose own keys failed.
    if (Own.Fold.empty())
        return TVerdict::Spoofable;
    for (std::string_view Reserved : ReservedNames)
        if (Own.Fold == KeysOf(Reserved).Fold)
            return TVerdict::Reserved;
    const std::unordered_set<std::string>& Taken = ReservedLooks();
    // Finds names that differ in fold but resemble a reserved one, even with punctuation put
    // between the letters.
    for (const std::string& Look : Own.Looks)
        if (Taken.contains(Bare(Look)))
            return TVerdict::Reserved;
    // Keys is written only for a valid name; on any other verdict the caller's value stays as it
    // was.
    if (Keys)
        *Keys = std::move(Own);
    return TVerdict::Valid;
}

const char* Describe(TVerdict Verdict)
{
    switch (Verdict) {
    case TVerdict::Valid: return "valid";
    case TVerdict::Empty: return "empty";
    case TVerdict::TooLong: return "too long";
    case TVerdict::NotUtf8: return "not UTF-8";
    case TVerdict::NotNfc: return "not in NFC";
    case TVerdict::ForbiddenCharacter: return "a forbidden character";
    case TVerdict::Spoofable: return "flagged by the spoof checker";
    case TVerdict::Reserved: return "reserved";
    }
    return "unknown";
}

} // namespace TNames
