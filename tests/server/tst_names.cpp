// The user-name rules and keys of TNames, as tables.
#include "TNames.h"

#include <QTest>

#include <algorithm>

// Lets a verdict be stored as a value in a column of the test table and fetched from it.
Q_DECLARE_METATYPE(TNames::TVerdict)

namespace QTest {
// QCOMPARE prints verdicts with this when they differ. It frees the returned string with delete[],
// hence the copy made by qstrdup.
template <> char* toString(const TNames::TVerdict& V) { return qstrdup(TNames::Describe(V)); }
} // namespace QTest

// Two table-driven tests: verdicts runs TNames::Check on single names, keys compares what
// TNames::KeysOf gives for pairs of names.
class TNamesTest : public QObject {
    Q_OBJECT
private slots:
    void verdicts_data();
    void verdicts();
    void keys_data();
    void keys();
};

// Names are given as raw bytes, since some rows are not UTF-8 at all. Where a name breaks several
// rules, the row also fixes which verdict wins: "echo" with a trailing space is
// ForbiddenCharacter, not Reserved.
void TNamesTest::verdicts_data()
{
    using V = TNames::TVerdict;
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<TNames::TVerdict>("verdict");
    // Follows the constant, while the row titles and the repeated(32) rows are written for a limit
    // of 64 and must change with it.
    const QByteArray Longest(TNames::MaxUserNameBytes, 'a');
    QTest::newRow("plain") << QByteArray("alice") << V::Valid;
    QTest::newRow("capitals, digits, dot, dash") << QByteArray("Bob.Smith-2") << V::Valid;
    QTest::newRow("precomposed accent") << QByteArray("ren\u00e9") << V::Valid;
    QTest::newRow("one script, not Latin") << QByteArray("\u0430\u043b\u0438\u0441\u0430") << V::Valid;
    QTest::newRow("Latin with Han") << QByteArray("li\u674e") << V::Valid;
    QTest::newRow("64 bytes") << Longest << V::Valid;
    // The limit counts bytes, not letters: 32 letters of two bytes each are exactly 64.
    QTest::newRow("64 bytes of two-byte letters") << QByteArray("\u00e9").repeated(32) << V::Valid;
    QTest::newRow("empty") << QByteArray() << V::Empty;
    QTest::newRow("65 bytes") << Longest + "a" << V::TooLong;
    // 32 * 2 + 1 = 65 bytes, although these are only 33 letters.
    QTest::newRow("65 bytes, last letter cut") << QByteArray("\u00e9").repeated(32) + "a" << V::TooLong;
    QTest::newRow("trailing space") << QByteArray("echo ") << V::ForbiddenCharacter;
    QTest::newRow("inner space") << QByteArray("a b") << V::ForbiddenCharacter;
    QTest::newRow("no-break space") << QByteArray("a\u00a0b") << V::ForbiddenCharacter;
    QTest::newRow("ideographic space") << QByteArray("a\u3000b") << V::ForbiddenCharacter;
    QTest::newRow("tab") << QByteArray("a\tb") << V::ForbiddenCharacter;
    QTest::newRow("line feed") << QByteArray("a\nb") << V::ForbiddenCharacter;
    // The length is passed because the constructor would otherwise stop at the NUL and leave just
    // "a", a different case.
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << V::ForbiddenCharacter;
    QTest::newRow("DEL") << QByteArray("a\x7f") << V::ForbiddenCharacter;
    QTest::newRow("C1 control") << QByteArray("a\u0085") << V::ForbiddenCharacter;
    QTest::newRow("right-to-left override") << QByteArray("\u202ecom.knab") << V::ForbiddenCharacter;
    QTest::newRow("left-to-right isolate") << QByteArray("a\u2066b") << V::ForbiddenCharacter;
    QTest::newRow("right-to-left mark") << QByteArray("a\u200f") << V::ForbiddenCharacter;
    QTest::newRow("zero-width space") << QByteArray("ec\u200bho") << V::ForbiddenCharacter;
    QTest::newRow("zero-width joiner") << QByteArray("ec\u200dho") << V::ForbiddenCharacter;
    QTest::newRow("byte order mark") << QByteArray("\ufeffalice") << V::ForbiddenCharacter;
    QTest::newRow("soft hyphen") << QByteArray("ali\u00adce") << V::ForbiddenCharacter;
    QTest::newRow("Hangul filler") << QByteArray("\u3164") << V::ForbiddenCharacter;
    QTest::newRow("variation selector") << QByteArray("a\ufe0f") << V::ForbiddenCharacter;
    // The two bytes encode U+0378, a code point with no character assigned: well-formed UTF-8, but
    // still refused.
    QTest::newRow("unassigned") << QByteArray("a\xcd\xb8") << V::ForbiddenCharacter;
    QTest::newRow("lone continuation byte") << QByteArray("a\x80") << V::NotUtf8;
    // These bytes would decode to U+002F, the slash, which must be written in one byte. Longer
    // forms are not valid UTF-8.
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << V::NotUtf8;
    // Would decode to U+D800, one half of a UTF-16 pair, which UTF-8 does not allow.
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << V::NotUtf8;
    // C3 opens a two-byte sequence whose second byte is missing.
    QTest::newRow("cut sequence") << QByteArray("ren\xc3") << V::NotUtf8;
    // Would decode to U+110000, one past the last code point.
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << V::NotUtf8;
    QTest::newRow("byte FF") << QByteArray("\xff") << V::NotUtf8;
    // NFC joins e and U+0301 into U+00E9, so this spelling is refused, while the precomposed one
    // above is valid.
    QTest::newRow("decomposed accent") << QByteArray("rene\u0301") << V::NotNfc;
    // Looks like echo as well, but the mix of scripts is reported before the reserved name.
    QTest::newRow("Cyrillic o among Latin") << QByteArray("ech\u043e") << V::Spoofable;
    QTest::newRow("Greek omicron among Latin") << QByteArray("b\u03bfb") << V::Spoofable;
    QTest::newRow("digits of two systems") << QByteArray("a1\u0662") << V::Spoofable;
    // U+00E9 with a second acute has no composed form, so the name is already NFC and has to be
    // caught by another rule.
    QTest::newRow("repeated accent") << QByteArray("ren\u00e9\u0301") << V::Spoofable;
    QTest::newRow("echo") << QByteArray("echo") << V::Reserved;
    QTest::newRow("Echo") << QByteArray("Echo") << V::Reserved;
    // The letters are not the ASCII ones, so a plain comparison of bytes or of lower case would
    // miss this.
    QTest::newRow("full-width ECHO") << QByteArray("\uff25\uff23\uff28\uff2f") << V::Reserved;
    QTest::newRow("server's own name") << QByteArray("voxlin-server") << V::Reserved;
    QTest::newRow("server's name in capitals") << QByteArray("Voxlin-SERVER") << V::Reserved;
    // U+2800 is a symbol and not a space by its Unicode category, yet it shows as blank, so a test
    // for spaces alone would let it through.
    QTest::newRow("blank Braille pattern after echo") << QByteArray("echo\u2800") << V::ForbiddenCharacter;
    QTest::newRow("blank Braille pattern alone") << QByteArray("\u2800") << V::ForbiddenCharacter;
    QTest::newRow("null notehead") << QByteArray("bob\U0001D159") << V::ForbiddenCharacter;
    QTest::newRow("private use") << QByteArray("bob\ue000") << V::ForbiddenCharacter;
    // Look-alikes of the reserved names, in any case and punctuation.
    QTest::newRow("digit zero for o") << QByteArray("ech0") << V::Reserved;
    QTest::newRow("capitals, digit zero for O") << QByteArray("ECH0") << V::Reserved;
    QTest::newRow("mixed case, digit zero") << QByteArray("eCh0") << V::Reserved;
    QTest::newRow("echo with a dot") << QByteArray("echo.") << V::Reserved;
    QTest::newRow("echo split by a hyphen") << QByteArray("ec-ho") << V::Reserved;
    QTest::newRow("capital I for l in the server's name") << QByteArray("voxIin-server") << V::Reserved;
    QTest::newRow("small l for I in capitals") << QByteArray("VOXLlN-SERVER") << V::Reserved;
    QTest::newRow("capital I for l, title case") << QByteArray("VoxIin-Server") << V::Reserved;
    QTest::newRow("underscore for the hyphen") << QByteArray("voxlin_server") << V::Reserved;
    QTest::newRow("dot for the hyphen") << QByteArray("voxlin.server") << V::Reserved;
    QTest::newRow("no hyphen") << QByteArray("VoxlinServer") << V::Reserved;
    // The likeness must cover the whole name: an extra digit, or only one half of the server's
    // name, leaves it free to use.
    QTest::newRow("near echo, not like it") << QByteArray("echo2") << V::Valid;
    QTest::newRow("half the server's name") << QByteArray("voxlin") << V::Valid;
    QTest::newRow("server") << QByteArray("server") << V::Valid;
}

void TNamesTest::verdicts()
{
    QFETCH(QByteArray, name);
    QFETCH(TNames::TVerdict, verdict);
    // The marker text shows whether Check wrote to the keys.
    TNames::TKeys Keys{"untouched", "untouched", {}};
    // The view is built from pointer and size, so the row with a NUL reaches Check with all three
    // bytes.
    QCOMPARE(TNames::Check(std::string_view(name.constData(), static_cast<std::size_t>(name.size())), &Keys),
             verdict);
    if (verdict == TNames::TVerdict::Valid) {
        QVERIFY(!Keys.Fold.empty() && !Keys.Skeleton.empty());
    } else {
        // A refused name must leave the caller's Fold as it was.
        QCOMPARE(Keys.Fold, std::string("untouched"));
    }
}

// The last three columns say whether the two names have the same Fold, the same Skeleton, and at
// least one entry of Looks in common. The rows show that these differ: alike can be true where
// both others are false.
void TNamesTest::keys_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<bool>("sameFold");
    QTest::addColumn<bool>("sameSkeleton");
    QTest::addColumn<bool>("alike");
    QTest::newRow("same name") << QByteArray("alice") << QByteArray("alice") << true << true << true;
    QTest::newRow("case") << QByteArray("alice") << QByteArray("ALIce") << true << true << true;
    QTest::newRow("full width") << QByteArray("alice") << QByteArray("\uff41\uff4c\uff49\uff43\uff45") << true
                                << true << true;
    // Full case folding turns the sharp s into ss; lower-casing alone would keep the two names
    // apart.
    QTest::newRow("sharp s") << QByteArray("strasse") << QByteArray("stra\u00dfe") << true << true << true;
    QTest::newRow("Cyrillic o") << QByteArray("echo") << QByteArray("ech\u043e") << false << true << true;
    QTest::newRow("digit one for l") << QByteArray("alice") << QByteArray("a1ice") << false << true << true;
    // Each name keeps to one script, so no mix gives it away; the equal skeletons do.
    QTest::newRow("Cyrillic a for Latin a, whole name") << QByteArray("\u0430\u0441\u0435")
                                                        << QByteArray("ace") << false << true << true;
    // Folding turns the capital I into i, so only the typed form shows it.
    QTest::newRow("capital I for l") << QByteArray("alice") << QByteArray("aIice") << false << false << true;
    // Folded, the second name is "paypai", and its skeleton differs from that of "paypal". The
    // match has to come from Looks.
    QTest::newRow("capital I for final l") << QByteArray("paypal") << QByteArray("paypaI") << false << false << true;
    QTest::newRow("two capital I for ll") << QByteArray("william") << QByteArray("wiIIiam") << false << false
                                          << true;
    // 0 looks like O, which is o in capitals.
    QTest::newRow("digit zero for o") << QByteArray("bob") << QByteArray("b0b") << false << false << true;
    QTest::newRow("i for l, in no case alike") << QByteArray("alice") << QByteArray("aiice") << false << false
                                               << false;
    QTest::newRow("different names") << QByteArray("alice") << QByteArray("alicia") << false << false << false;
    QTest::newRow("accent matters") << QByteArray("rene") << QByteArray("ren\u00e9") << false << false << false;
}

void TNamesTest::keys()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(bool, sameFold);
    QFETCH(bool, sameSkeleton);
    QFETCH(bool, alike);
    // KeysOf is used without Check, so the table may hold names that Check refuses, such as
    // "echo".
    const TNames::TKeys A = TNames::KeysOf(first.toStdString());
    const TNames::TKeys B = TNames::KeysOf(second.toStdString());
    // Two empty folds would compare equal, so the rows that expect equality could pass without any
    // key made.
    QVERIFY(!A.Fold.empty() && !B.Fold.empty());
    // Comparing the result with the expected flag also tests the rows where the keys must differ.
    QCOMPARE(A.Fold == B.Fold, sameFold);
    QCOMPARE(A.Skeleton == B.Skeleton, sameSkeleton);
    const auto Shared = [&](const std::string& Look) {
        return std::find(B.Looks.begin(), B.Looks.end(), Look) != B.Looks.end();
    };
    // One common look is enough, wherever it stands in either list. For "bob" and "b0b" the folds
    // and skeletons differ, but a shared look makes them alike.
    QCOMPARE(std::any_of(A.Looks.begin(), A.Looks.end(), Shared), alike);
}

QTEST_GUILESS_MAIN(TNamesTest)
#include "tst_names.moc"
