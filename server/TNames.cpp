#include "TNames.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <memory>

namespace TNames {
namespace {
constexpr int32_t SpoofChecks = USPOOF_RESTRICTION_LEVEL | USPOOF_MIXED_NUMBERS | USPOOF_INVISIBLE |
                                USPOOF_HIDDEN_OVERLAY;
constexpr URestrictionLevel SpoofRestriction = USPOOF_MODERATELY_RESTRICTIVE;

struct TCloseSpoof {
    void operator()(USpoofChecker* Checker) const { uspoof_close(Checker); }
};

// The ICU objects, made once. Null members mean ICU's data could not be
// loaded: every name is then refused (Spoofable), none is accepted unchecked.
struct TIcu {
    const icu::Normalizer2* Nfc = nullptr;
    const icu::Normalizer2* NfkcFold = nullptr;
    std::unique_ptr<USpoofChecker, TCloseSpoof> Spoof;

    TIcu()
    {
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
        return true;
    default:
        return u_isUWhiteSpace(C) || u_hasBinaryProperty(C, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
    }
}

std::string Utf8(const icu::UnicodeString& Text)
{
    std::string Out;
    Text.toUTF8String(Out);
    return Out;
}

TKeys KeysOfText(const icu::UnicodeString& Text)
{
    const TIcu& I = Icu();
    if (!I.Ready())
        return {};
    UErrorCode Status = U_ZERO_ERROR;
    const icu::UnicodeString Fold = I.NfkcFold->normalize(Text, Status);
    icu::UnicodeString Skeleton;
    uspoof_getSkeletonUnicodeString(I.Spoof.get(), 0, Fold, Skeleton, &Status);
    if (U_FAILURE(Status))
        return {};
    return TKeys{Utf8(Fold), Utf8(Skeleton)};
}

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
    if (!I.Ready())
        return TVerdict::Spoofable;
    UErrorCode Status = U_ZERO_ERROR;
    const bool Nfc = I.Nfc->isNormalized(Text, Status);
    if (U_FAILURE(Status))
        return TVerdict::Spoofable;
    if (!Nfc)
        return TVerdict::NotNfc;
    const int32_t Failed = uspoof_check2UnicodeString(I.Spoof.get(), Text, nullptr, &Status);
    if (U_FAILURE(Status) || Failed != 0)
        return TVerdict::Spoofable;
    TKeys Own = KeysOfText(Text);
    if (Own.Fold.empty())
        return TVerdict::Spoofable;
    for (std::string_view Reserved : ReservedNames) {
        const TKeys Theirs = KeysOf(Reserved);
        if (Own.Fold == Theirs.Fold || Own.Skeleton == Theirs.Skeleton)
            return TVerdict::Reserved;
    }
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
