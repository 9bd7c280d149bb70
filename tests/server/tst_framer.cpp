/*
 * Checks how a byte stream is cut into j elements. Feed appends text piece by piece and asks for
 * elements until the framer wants more or fails, recording each type and body as a plain string.
 * One table of texts and expected results is run through it at each possible piece size, so the
 * cuts must not depend on where the input was split. Separate tests drive the framer directly at
 * its pending limit and trickle in one very long element.
 */
#include "TElementFramer.h"

#include <QTest>

#include <string>
#include <vector>

namespace {
struct TCut {
    std::vector<std::string> Bodies; // one "type|body" per element, "(dropped)" per one passed over
    // Empty text never enters the feeding loop, so this initial value is what Feed then returns.
    TElementFramer::TResult Last = TElementFramer::TResult::NeedMore;
};

// Feeds Text in pieces of Piece bytes and collects every element until the
// framer reports something other than an element. What was consumed is wiped
// after every element, as a session does after a login, so every row also
// shows that wiping never touches the text still waiting.
TCut Feed(const std::string& Text, std::size_t Piece)
{
    TElementFramer Framer;
    TVoxlin::tag Element;
    TCut Cut;
    // Piece must be at least 1, or At would never advance. The last piece may be shorter, since
    // substr stops at the end of Text.
    for (std::size_t At = 0; At < Text.size(); At += Piece) {
        Framer.Append(std::string_view(Text).substr(At, Piece));
        // One piece can complete several elements, so the framer is drained before more is
        // appended.
        for (;;) {
            Cut.Last = Framer.Next(Element);
            if (Cut.Last == TElementFramer::TResult::Dropped) {
                Cut.Bodies.push_back("(dropped)");
                continue;
            }
            if (Cut.Last != TElementFramer::TResult::Element)
                break;
            // The concatenation makes a string of its own, so the recorded body doesn't depend on
            // what the wipe below clears.
            Cut.Bodies.push_back(TVoxlin::FindAttribute(Element.attributes.get(), "type") + "|" + Element.body);
            Framer.WipeConsumed();
        }
        // Garbage and overflow end the feeding: later pieces are never appended, and Last keeps
        // the failure.
        if (Cut.Last != TElementFramer::TResult::NeedMore)
            break;
    }
    return Cut;
}
} // namespace

// Lets the result type be stored in a column of the data table and fetched back.
Q_DECLARE_METATYPE(TElementFramer::TResult)

class TFramerTest : public QObject {
    Q_OBJECT
private slots:
    void cutsInPiecesOfEverySize_data();
    void cutsInPiecesOfEverySize();
    void pendingTextIsLimited();
    void longElementTrickledInSmallPieces();
};

void TFramerTest::cutsInPiecesOfEverySize_data()
{
    using R = TElementFramer::TResult;
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("elements");
    QTest::addColumn<R>("last");

    QTest::newRow("one element") << QByteArray("<j type='a'>x</j>") << QStringList{"a|x"} << R::NeedMore;
    QTest::newRow("a stream as the client writes it")
        << QByteArray("<j type='connection'><ver>c</ver></j><j type='login'><user>u</user></j><j type='roster'><get "
                      "group=''/></j>")
        << QStringList{"connection|<ver>c</ver>", "login|<user>u</user>", "roster|<get group=''/>"} << R::NeedMore;
    QTest::newRow("self-closing and white space between")
        << QByteArray(" <j type='a'/>\r\n\t<j/>  <j type=\"b\">c</j>\n") << QStringList{"a|", "|", "b|c"}
        << R::NeedMore;
    // Neither "</j<" nor "</jj>" closes the element: the name must be exactly j and be followed by
    // the end of the tag.
    QTest::newRow("close tags of children and lookalikes in the body")
        << QByteArray("<j type='m'><say>a</j</say><x></jj></x></j>")
        << QStringList{"m|<say>a</j</say><x></jj></x>"} << R::NeedMore;
    QTest::newRow("a '>' inside quotes ends the head, as the scanner reads it")
        << QByteArray("<j type='x>y'>b</j>") << QStringList{"x|y'>b"} << R::NeedMore;
    QTest::newRow("incomplete element waits") << QByteArray("<j type='a'>x</j><j type='b'>y</j")
                                              << QStringList{"a|x"} << R::NeedMore;
    // The element after the stray text is well formed, yet it must not be delivered.
    QTest::newRow("text outside elements") << QByteArray("<j type='a'>x</j>hello<j>y</j>") << QStringList{"a|x"}
                                           << R::Garbage;
    QTest::newRow("another element") << QByteArray("<x>a</x><j>y</j>") << QStringList{} << R::Garbage;
    QTest::newRow("upper-case name") << QByteArray("<J>a</J>") << QStringList{} << R::Garbage;
    QTest::newRow("stray close tag") << QByteArray("<j>a</j></j>") << QStringList{"|a"} << R::Garbage;
    QTest::newRow("empty tag") << QByteArray("<>") << QStringList{} << R::Garbage;
    // The type and b to p make sixteen attributes. The head is left open so that each row can end
    // it or add q as the seventeenth.
    const QByteArray Sixteen = "<j type='a' b=1 c=2 d=3 e=4 f=5 g=6 h=7 i=8 j=9 k=10 l=11 m=12 n=13 o=14 p=15";
    QTest::newRow("sixteen attributes are read") << Sixteen + ">x</j>" << QStringList{"a|x"} << R::NeedMore;
    QTest::newRow("seventeen are passed over, and what follows is read")
        << Sixteen + " q=16>x</j><j type='b'/>" << QStringList{"(dropped)", "b|"} << R::NeedMore;
    QTest::newRow("seventeen in a self-closing head") << Sixteen + " q=16/><j type='b'/>"
                                                     << QStringList{"(dropped)", "b|"} << R::NeedMore;
    // The outer head has a single attribute; the child's seventeen are enough to drop the whole
    // element.
    QTest::newRow("seventeen in a child's head")
        << QByteArray("<j type='a'><get a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9 j=10 k=11 l=12 m=13 n=14 o=15 p=16 "
                      "q=17/></j>")
        << QStringList{"(dropped)"} << R::NeedMore;
    // Only type, v, w and x count here, though the escaped signs alone would pass sixteen.
    QTest::newRow("'=' in quotes and after a backslash is no attribute")
        << QByteArray(R"(<j type='a' v='=================' w="=================" x=)" +
                      QByteArray("\\=").repeated(17) + ">y</j>")
        << QStringList{"a|y"} << R::NeedMore;
    QTest::newRow("a head of many attributes that is no j is garbage")
        << "<x" + QByteArray(" a=1").repeated(17) + ">" << QStringList{} << R::Garbage;
    // The lengths are given because a plain C string would end at the first NUL: 12 bytes of head,
    // 3 of body and 4 of close tag make 19.
    QTest::newRow("NUL bytes are ordinary") << QByteArray("<j type='a'>\0b\0</j>", 19) << QStringList{QString::fromLatin1("a|\0b\0", 5)}
                                            << R::NeedMore;
}

void TFramerTest::cutsInPiecesOfEverySize()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, elements);
    QFETCH(TElementFramer::TResult, last);
    const std::string Text = text.toStdString();
    // Size 1 splits between every two bytes, and the full size delivers the text at once; a
    // 19-byte text is run 19 times.
    for (std::size_t Piece = 1; Piece <= Text.size(); ++Piece) {
        const TCut Cut = Feed(Text, Piece);
        QStringList Got;
        for (const std::string& B : Cut.Bodies)
            Got << QString::fromLatin1(B.data(), static_cast<qsizetype>(B.size()));
        QCOMPARE(Got, elements);
        QCOMPARE(Cut.Last, last);
    }
}

void TFramerTest::pendingTextIsLimited()
{
    using R = TElementFramer::TResult;
    const std::size_t Max = TElementFramer::MaxPending;
    struct TRow {
        const char* Name;
        std::string Text;
        R Expected;
    };
    // Three bytes of opening plus Max - 3 of body make exactly Max, which still waits; starting
    // the substring at 2 gives Max + 1, which overflows.
    const std::string Body(Max, 'a');
    const TRow Rows[] = {
        {"body at the limit", "<j>" + Body.substr(3), R::NeedMore},
        {"body over the limit", "<j>" + Body.substr(2), R::Overflow},
        {"head over the limit", "<j " + Body.substr(2), R::Overflow},
        {"white space is not pending", std::string(Max + 10, ' '), R::NeedMore},
    };
    for (const TRow& Row : Rows) {
        TElementFramer Framer;
        TVoxlin::tag Element;
        Framer.Append(Row.Text);
        QVERIFY2(Framer.Next(Element) == Row.Expected, Row.Name);
    }

    // A complete element of any size in front of the limit is still taken.
    TElementFramer Framer;
    TVoxlin::tag Element;
    Framer.Append("<j type='a'>" + Body + "</j><j>");
    QCOMPARE(Framer.Next(Element), R::Element);
    QCOMPARE(Element.body.size(), Max);
    QCOMPARE(Framer.Next(Element), R::NeedMore);
    // Only the second "<j>" counts as pending; the element already taken doesn't, even though
    // nothing was wiped.
    QCOMPARE(Framer.Pending(), std::size_t(3));
}

// About 3 MiB in 1024-byte pieces means 3073 appends, each followed by a call to Next, so
// rescanning from the start each time would read gigabytes. The pending limit must also exceed the
// long element, or Feed would stop with an overflow.
void TFramerTest::longElementTrickledInSmallPieces()
{
    const std::string Say(3 * 1024 * 1024, 'x');
    const std::string Text = "<j type='message'><say>" + Say + "</say></j><j type='status'></j>";
    const TCut Cut = Feed(Text, 1024);
    // A failed comparison leaves the test, so the indexing below is reached only with both
    // elements present.
    QCOMPARE(Cut.Bodies.size(), std::size_t(2));
    QCOMPARE(Cut.Bodies[0], "message|<say>" + Say + "</say>");
    QCOMPARE(Cut.Bodies[1], std::string("status|"));
    QCOMPARE(Cut.Last, TElementFramer::TResult::NeedMore);
}

QTEST_APPLESS_MAIN(TFramerTest)
#include "tst_framer.moc"
