// The user-name rules on arbitrary bytes: no crash, a verdict that does not
// change when asked again, a valid name that keeps every rule it was checked
// for, and keys that are fixed points (folding a fold, or taking the keys of
// a fold, changes nothing).
#include "Check.h"

#include <TNames.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const std::string_view Name(reinterpret_cast<const char*>(Data), Size);
    TNames::TKeys Keys;
    const TNames::TVerdict Verdict = TNames::Check(Name, &Keys);
    FUZZ_CHECK(TNames::Check(Name) == Verdict);
    FUZZ_CHECK(TNames::Describe(Verdict) != nullptr);

    const TNames::TKeys Again = TNames::KeysOf(Name);
    if (Verdict == TNames::TVerdict::Valid) {
        FUZZ_CHECK(Size > 0 && Size <= TNames::MaxUserNameBytes);
        FUZZ_CHECK(!Keys.Fold.empty() && !Keys.Skeleton.empty());
        FUZZ_CHECK(Again.Fold == Keys.Fold && Again.Skeleton == Keys.Skeleton && Again.Looks == Keys.Looks);
        FUZZ_CHECK(!Keys.Looks.empty() && Keys.Looks.size() <= 3 && Keys.Looks.front() == Keys.Skeleton);
        UErrorCode Status = U_ZERO_ERROR;
        const icu::Normalizer2* Nfc = icu::Normalizer2::getNFCInstance(Status);
        FUZZ_CHECK(U_SUCCESS(Status));
        FUZZ_CHECK(Nfc->isNormalized(icu::UnicodeString::fromUTF8(Name), Status) && U_SUCCESS(Status));
        for (std::string_view Reserved : TNames::ReservedNames) {
            const TNames::TKeys Theirs = TNames::KeysOf(Reserved);
            FUZZ_CHECK(Keys.Fold != Theirs.Fold && Keys.Skeleton != Theirs.Skeleton);
        }
    } else {
        FUZZ_CHECK(Keys.Fold.empty() && Keys.Skeleton.empty());
    }
    if (!Again.Fold.empty()) {
        const TNames::TKeys OfFold = TNames::KeysOf(Again.Fold);
        FUZZ_CHECK(OfFold.Fold == Again.Fold);
        FUZZ_CHECK(OfFold.Skeleton == Again.Skeleton);
    }
    return 0;
}
