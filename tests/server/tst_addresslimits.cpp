// The limits per source address on their own, with a clock of the test's.
#include "TAddressLimits.h"

#include <QTest>

using namespace std::chrono_literals;
using TClock = TAddressLimits::TClock;
using TVerdict = TAddressLimits::TVerdict;

// Makes TVerdict known to Qt's meta types, so that connectionCounts_data can carry it as a column
// and QFETCH can read it back.
Q_DECLARE_METATYPE(TVerdict)

class TAddressLimitsTest : public QObject {
    Q_OBJECT
private slots:
    void keyOf_data();
    void keyOf();
    void exemption_data();
    void exemption();
    void connectionCounts_data();
    void connectionCounts();
    void connectionBucket();
    void loginsAndCreations();
    void pruning();
};

// The key is what the limits count by. An IPv6 address is cut to its first four groups, so
// 2001:db8:1:2:3:4:5:6 and 2001:db8:1:2::9 fall together, while 2001:db8:1:3::9 gets a key of its
// own. Text that is no address gives an empty key.
void TAddressLimitsTest::keyOf_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("key");
    QTest::newRow("IPv4") << "192.0.2.7" << "192.0.2.7";
    QTest::newRow("IPv6 by its /64") << "2001:db8:1:2:3:4:5:6" << "2001:db8:1:2::/64";
    QTest::newRow("another host of that /64") << "2001:db8:1:2::9" << "2001:db8:1:2::/64";
    QTest::newRow("the next /64") << "2001:db8:1:3::9" << "2001:db8:1:3::/64";
    // Gives the same key as the plain IPv4 row, so that one host has one key whichever way its
    // address is written.
    QTest::newRow("IPv4-mapped IPv6") << "::ffff:192.0.2.7" << "192.0.2.7";
    QTest::newRow("no address") << "nonsense" << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("too long") << QString(100, '1') << "";
}

void TAddressLimitsTest::keyOf()
{
    QFETCH(QString, address);
    QFETCH(QString, key);
    QCOMPARE(QString::fromStdString(TAddressLimits::KeyOf(address.toStdString())), key);
}

void TAddressLimitsTest::exemption_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("loopback");
    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    QTest::newRow("127.200.0.9") << "127.200.0.9" << true;
    QTest::newRow("::1") << "::1" << true;
    QTest::newRow("::ffff:127.0.0.2") << "::ffff:127.0.0.2" << true;
    QTest::newRow("10.0.0.1") << "10.0.0.1" << false;
    QTest::newRow("128.0.0.1") << "128.0.0.1" << false;
    QTest::newRow("::2") << "::2" << false;
    QTest::newRow("no address") << "localhost" << false;
}

void TAddressLimitsTest::exemption()
{
    QFETCH(QString, address);
    QFETCH(bool, loopback);
    const std::string A = address.toStdString();
    QCOMPARE(TAddressLimits::IsLoopback(A), loopback);
    TAddressLimits Default;
    QCOMPARE(Default.Exempt(A), loopback);
    // With LimitLoopback set no row is exempt, the loopback ones included.
    TAddressLimits::TOptions O;
    O.LimitLoopback = true;
    QVERIFY(!TAddressLimits(O).Exempt(A));
}

void TAddressLimitsTest::connectionCounts_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("limitLoopback");
    QTest::addColumn<int>("open");
    QTest::addColumn<int>("waiting");
    QTest::addColumn<TVerdict>("verdict");
    // The last pair of counts let in: the default limits are 256 open and 32 waiting, and a count
    // equal to its limit is refused already.
    QTest::newRow("below both") << "10.0.0.1" << false << 255 << 31 << TVerdict::Admitted;
    QTest::newRow("at the open limit") << "10.0.0.1" << false << 256 << 0 << TVerdict::TooManyOpen;
    // 40 open is far below 256, so only the waiting count can cause this refusal.
    QTest::newRow("at the waiting limit") << "10.0.0.1" << false << 40 << 32 << TVerdict::TooManyWaiting;
    QTest::newRow("loopback, exempt") << "127.0.0.2" << false << 10000 << 1000 << TVerdict::Admitted;
    QTest::newRow("loopback, limited") << "127.0.0.2" << true << 256 << 0 << TVerdict::TooManyOpen;
}

void TAddressLimitsTest::connectionCounts()
{
    QFETCH(QString, address);
    QFETCH(bool, limitLoopback);
    QFETCH(int, open);
    QFETCH(int, waiting);
    QFETCH(TVerdict, verdict);
    TAddressLimits::TOptions O;
    O.LimitLoopback = limitLoopback;
    // A new object for each row starts with a full bucket, so TooFast cannot hide the verdict on
    // the counts.
    TAddressLimits Limits(O);
    QCOMPARE(Limits.AdmitConnection(address.toStdString(), std::size_t(open), std::size_t(waiting)), verdict);
}

// A burst of 50, then one connection each 50 ms; per address, an IPv6 /64
// being one.
void TAddressLimitsTest::connectionBucket()
{
    TAddressLimits Limits;
    // Read once; later times are given as offsets from it, so the test never has to sleep.
    const TClock::time_point T0 = TClock::now();
    for (int I = 0; I < 50; ++I)
        QCOMPARE(Limits.AdmitConnection("2001:db8::1", 0, 0, T0), TVerdict::Admitted);
    // ::2 shares the /64 of ::1, whose 50 are spent, so it is refused on its first try; the next
    // /64 below has a bucket of its own.
    QCOMPARE(Limits.AdmitConnection("2001:db8::2", 0, 0, T0), TVerdict::TooFast);
    QCOMPARE(Limits.AdmitConnection("2001:db8:0:1::1", 0, 0, T0), TVerdict::Admitted);
    QCOMPARE(Limits.AdmitConnection("192.0.2.1", 0, 0, T0), TVerdict::Admitted);
    // 40 ms bring 0.8 of a token, which is not enough. At 50 ms the token is whole, which also
    // shows that this refusal cost nothing. 10 ms after that only 0.2 is there.
    QCOMPARE(Limits.AdmitConnection("2001:db8::1", 0, 0, T0 + 40ms), TVerdict::TooFast);
    QCOMPARE(Limits.AdmitConnection("2001:db8::1", 0, 0, T0 + 50ms), TVerdict::Admitted);
    QCOMPARE(Limits.AdmitConnection("2001:db8::1", 0, 0, T0 + 60ms), TVerdict::TooFast);
    // Refilled to its burst, never beyond.
    for (int I = 0; I < 50; ++I)
        QCOMPARE(Limits.AdmitConnection("2001:db8::1", 0, 0, T0 + 1h), TVerdict::Admitted);
    // An hour at one per 50 ms would add up to 72000 tokens, yet the 51st connection is refused.
    QCOMPARE(Limits.AdmitConnection("2001:db8::1", 0, 0, T0 + 1h), TVerdict::TooFast);
}

void TAddressLimitsTest::loginsAndCreations()
{
    TAddressLimits Limits;
    const TClock::time_point T0 = TClock::now();
    for (int I = 0; I < 30; ++I)
        QCOMPARE(Limits.AdmitLogin("192.0.2.1", T0), 0s);
    // 30 a minute: the next one in 2 s.
    QCOMPARE(Limits.LoginWait("192.0.2.1", T0), 2s);
    QCOMPARE(Limits.AdmitLogin("192.0.2.1", T0), 2s);
    // 1.5 s bring 0.75 of a token; the 0.5 s still missing is rounded up to a whole second.
    QCOMPARE(Limits.AdmitLogin("192.0.2.1", T0 + 1500ms), 1s);
    QCOMPARE(Limits.AdmitLogin("192.0.2.2", T0), 0s);
    QCOMPARE(Limits.LoginWait("192.0.2.1", T0 + 2s), 0s);
    QCOMPARE(Limits.AdmitLogin("192.0.2.1", T0 + 2s), 0s);
    QCOMPARE(Limits.AdmitLogin("192.0.2.1", T0 + 2s), 2s);
    QCOMPARE(TAddressLimits::TooManyLoginsReason(2s), std::string("Too many logins from this address: try again in 2 s."));
    // Loopback is exempt.
    for (int I = 0; I < 100; ++I)
        QCOMPARE(Limits.AdmitLogin("127.0.0.1", T0), 0s);

    // 5 an hour: the next one in 12 minutes.
    for (int I = 0; I < 5; ++I)
        QCOMPARE(Limits.AdmitCreation("192.0.2.1", T0), 0s);
    // 3600 s for 5 creations make 720 s for each. This address has spent its logins as well, and
    // still had its five creations.
    QCOMPARE(Limits.CreationWait("192.0.2.1", T0), 720s);
    QCOMPARE(Limits.AdmitCreation("192.0.2.1", T0), 720s);
    QCOMPARE(Limits.AdmitCreation("192.0.2.1", T0 + 720s), 0s);
    // The logins' bucket is apart.
    QCOMPARE(Limits.AdmitLogin("192.0.2.2", T0), 0s);
}

// Addresses whose buckets are full again are dropped; one still limited is
// kept with its state.
void TAddressLimitsTest::pruning()
{
    TAddressLimits Limits;
    const TClock::time_point T0 = TClock::now();
    // Empties the login bucket, so that this address has a state that pruning must not lose.
    for (int I = 0; I < 30; ++I)
        QCOMPARE(Limits.AdmitLogin("198.51.100.1", T0), 0s);
    for (std::size_t I = 0; I < TAddressLimits::PruneEvery; ++I)
        Limits.AdmitConnection("10.0." + std::to_string(I / 256) + "." + std::to_string(I % 256), 0, 0, T0);
    // At T0 no connection bucket has had time to refill, so the entries of the first round have to
    // be there still.
    QVERIFY(Limits.Entries() > TAddressLimits::PruneEvery / 2);
    // A second on: every connection bucket is full again, the login bucket
    // holds half a token.
    for (std::size_t I = 0; I < TAddressLimits::PruneEvery; ++I)
        Limits.AdmitConnection("10.1." + std::to_string(I / 256) + "." + std::to_string(I % 256), 0, 0, T0 + 1s);
    // Without pruning both rounds would be held, about twice PruneEvery. The bound leaves room for
    // the second round, the address with the logins and one more.
    QVERIFY2(Limits.Entries() <= TAddressLimits::PruneEvery + 2, qPrintable(QString::number(Limits.Entries())));
    // Half a token is missing, which takes 1 s. Had the entry been dropped, a new full bucket
    // would answer 0 s.
    QCOMPARE(Limits.AdmitLogin("198.51.100.1", T0 + 1s), 1s);
}

// Makes a main with a QCoreApplication, so no display is needed. The moc output is included below
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TAddressLimitsTest)
#include "tst_addresslimits.moc"
