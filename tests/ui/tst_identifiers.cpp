// The display form of identifiers: which characters show as marks, the
// isolated run around the value, and the way back from a selection of the
// display form to the original value.
#include "Identifiers.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {
// Wraps Inner in U+2068 (FSI) and U+2069 (PDI), so an expected value of n UTF-16 units grows to n
// + 2.
QString Isolated(const QString& Inner)
{
    return QChar(u'\u2068') + Inner + QChar(u'\u2069');
}
} // namespace

// Each test pairs a slot with its _data slot, which QtTest runs first; the slot then runs once per
// row and fetches the columns by name.
class TestIdentifiers : public QObject {
    Q_OBJECT

private slots:
    void shown_data();
    void shown();
    void originalOfShown_data();
    void originalOfShown();
};

void TestIdentifiers::shown_data()
{
    QTest::addColumn<QString>("Value");
    QTest::addColumn<QString>("Shown");
    // clang-format off
    QTest::newRow("plain address") << u"alice@example"_s << u"alice@example"_s;
    // An empty value gets no isolates, not even an empty pair.
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("right-to-left script kept") << u"\u05E9\u05DC\u05D5\u05DD"_s << Isolated(u"\u05E9\u05DC\u05D5\u05DD"_s);
    QTest::newRow("emoji kept") << u"bob \U0001F600"_s << u"bob \U0001F600"_s;
    // The letter lies in a surrogate pair, so it must be judged as one code point for the run to
    // be isolated.
    QTest::newRow("right-to-left letter beyond the BMP") << u"a\U0001E900"_s << Isolated(u"a\U0001E900"_s);
    QTest::newRow("right-to-left override") << u"moc.knab\u202Eecho"_s << Isolated(u"moc.knab<U+202E>echo"_s);
    QTest::newRow("override and right-to-left letters") << u"\u202E\u05D0b"_s << Isolated(u"<U+202E>\u05D0b"_s);
    QTest::newRow("Arabic digits") << u"a\u0661"_s << Isolated(u"a\u0661"_s);
    QTest::newRow("embeddings and pop") << u"\u202A\u202B\u202C\u202D"_s << Isolated(u"<U+202A><U+202B><U+202C><U+202D>"_s);
    QTest::newRow("isolates") << u"\u2066a\u2067b\u2068c\u2069"_s << Isolated(u"<U+2066>a<U+2067>b<U+2068>c<U+2069>"_s);
    QTest::newRow("marks and zero width") << u"a\u200Eb\u200Fc\u200Bd\u061C"_s << Isolated(u"a<U+200E>b<U+200F>c<U+200B>d<U+061C>"_s);
    // Unlike the row above, nothing here affects direction: U+200B becomes a mark, but the value
    // gets no isolates.
    QTest::newRow("zero width only") << u"a\u200Bb"_s << u"a<U+200B>b"_s;
    QTest::newRow("byte order mark") << u"\uFEFFbob"_s << u"<U+FEFF>bob"_s;
    // One mark stands for one code point: the surrogate pair gives a single five-digit mark, not
    // two.
    QTest::newRow("format character beyond the BMP") << u"x\U000E0041"_s << u"x<U+E0041>"_s;
    QTest::newRow("CR LF") << u"alice\r\nbob"_s << u"alice<U+000D><U+000A>bob"_s;
    // The explicit length 4 is needed because the NUL at index 1 would otherwise end the string.
    QTest::newRow("tab, NUL, ESC, DEL") << QString::fromUtf16(u"\t\0\x1B\x7F", 4) << u"<U+0009><U+0000><U+001B><U+007F>"_s;
    QTest::newRow("C1 next line") << u"a\u0085b"_s << u"a<U+0085>b"_s;
    QTest::newRow("line and paragraph separators") << u"a\u2028b\u2029"_s << u"a<U+2028>b<U+2029>"_s;
    QTest::newRow("unpaired surrogate") << QString(QChar(u'\xD800')) + u"z"_s << u"<U+D800>z"_s;
    // clang-format on
}

void TestIdentifiers::shown()
{
    QFETCH(QString, Value);
    QFETCH(QString, Shown);
    QCOMPARE(ShownIdentifier(Value), Shown);
}

void TestIdentifiers::originalOfShown_data()
{
    QTest::addColumn<QString>("Value");
    QTest::addColumn<int>("Start");
    QTest::addColumn<int>("Length");
    QTest::addColumn<QString>("Original");
    // Shown, this is 30 units: FSI at 0, alef and b at 1 and 2, the override's mark at 3 to 10, c
    // and d at 11 and 12, the CR mark at 13 to 20, the LF mark at 21 to 28, PDI at 29.
    const QString Spoof = u"\u05D0b\u202Ecd\r\n"_s; // shown: FSI alef b <U+202E> c d <U+000D> <U+000A> PDI
    QTest::newRow("all") << Spoof << 0 << int(ShownIdentifier(Spoof).size()) << Spoof;
    QTest::newRow("plain part") << Spoof << 1 << 2 << u"\u05D0b"_s;
    QTest::newRow("a whole mark") << Spoof << 3 << 8 << u"\u202E"_s;
    // Touching a single unit of a mark, here the + at 5, selects the whole character it stands
    // for.
    QTest::newRow("part of a mark") << Spoof << 5 << 1 << u"\u202E"_s;
    QTest::newRow("control marks") << Spoof << 13 << 16 << u"\r\n"_s;
    QTest::newRow("isolates only") << Spoof << 0 << 1 << QString();
    QTest::newRow("nothing selected") << Spoof << 2 << 0 << QString();
    // Start 22 is inside the LF mark, and a length running beyond unit 29 is cut at the end.
    QTest::newRow("past the end") << Spoof << 22 << 100 << u"\n"_s;
    QTest::newRow("surrogate pair whole") << u"\U0001F600"_s << 0 << 1 << u"\U0001F600"_s;
    QTest::newRow("without isolates: from the start") << u"al\u200Bice"_s << 0 << 3 << u"al\u200B"_s;
}

void TestIdentifiers::originalOfShown()
{
    QFETCH(QString, Value);
    QFETCH(int, Start);
    QFETCH(int, Length);
    QFETCH(QString, Original);
    QCOMPARE(OriginalOfShown(Value, Start, Length), Original);
}

// The guiless main creates only a QCoreApplication, so this test needs no display.
QTEST_GUILESS_MAIN(TestIdentifiers)
#include "tst_identifiers.moc"
