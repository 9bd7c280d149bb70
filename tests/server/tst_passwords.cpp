// TPasswords: hashing and verification on the pool, results on the event loop.
#include "TPasswords.h"

#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <optional>

// Starts hashing and verifying with callbacks, then runs the event loop through the QTRY macros
// until each callback has filled a local it captured by reference. Nothing can be delivered while
// a test is not running the loop, and several tests rely on that. The TestsOnly cost keeps the
// runs short, while Interactive appears where the real parameters matter. The declaration here
// lets a TCost travel through the data tables' QVariant columns.
Q_DECLARE_METATYPE(TPasswords::TCost)

class TPasswordsTest : public QObject {
    Q_OBJECT
private slots:
    void costIsWrittenIntoTheHash_data();
    void costIsWrittenIntoTheHash();
    void verifyTellsRightFromWrong();
    void hashOfAnotherCostIsRenewed();
    void resultsArriveOnTheOwnersThread();
    void poolStaysWithinTheMemoryBudget_data();
    void poolStaysWithinTheMemoryBudget();
    void destroyingDropsPendingResults();
    void wipeClearsTheWholeCapacity();
};

void TPasswordsTest::costIsWrittenIntoTheHash_data()
{
    QTest::addColumn<TPasswords::TCost>("cost");
    QTest::addColumn<QString>("prefix");
    // In the Argon2 encoded form m is memory in KiB, so 65536 is 64 MiB; t is the number of passes
    // and p the lanes. A change to either cost must be matched in its row here.
    QTest::newRow("interactive") << TPasswords::TCost::Interactive << "$argon2id$v=19$m=65536,t=2,p=1$";
    QTest::newRow("tests only") << TPasswords::TCost::TestsOnly << "$argon2id$v=19$m=8,t=1,p=1$";
}

void TPasswordsTest::costIsWrittenIntoTheHash()
{
    QFETCH(TPasswords::TCost, cost);
    QFETCH(QString, prefix);
    TPasswords Passwords(cost);
    QVERIFY(Passwords.Threads() >= 1 && Passwords.Threads() <= std::max(1, QThread::idealThreadCount()));
    std::optional<std::string> Hash;
    Passwords.Hash("s3cr&t", [&](std::string H) { Hash = std::move(H); });
    QTRY_VERIFY_WITH_TIMEOUT(Hash.has_value(), 20000);
    QVERIFY2(QString::fromStdString(*Hash).startsWith(prefix), Hash->c_str());
}

void TPasswordsTest::verifyTellsRightFromWrong()
{
    TPasswords Passwords(TPasswords::TCost::TestsOnly);
    std::string Hash;
    Passwords.Hash("right \xc3\xa9", [&](std::string H) { Hash = std::move(H); });
    QTRY_VERIFY(!Hash.empty());
    struct TCase {
        std::string Hash, Password;
        bool Expected;
    };
    // The accented letter is two bytes in UTF-8, so the right password is 8 bytes long. The row of
    // length 9 adds a NUL byte: it must fail, which shows that the password is not cut at the
    // first NUL. Malformed and empty hashes must give a plain false.
    const std::vector<TCase> Cases = {{Hash, "right \xc3\xa9", true},
                                      {Hash, "right e", false},
                                      {Hash, "", false},
                                      {Hash, std::string("right \xc3\xa9\0", 9), false},
                                      {"not a hash", "right \xc3\xa9", false},
                                      {"", "", false}};
    std::vector<std::optional<bool>> Results(Cases.size());
    for (std::size_t I = 0; I < Cases.size(); ++I)
        Passwords.Verify(Cases[I].Hash, Cases[I].Password, [&Results, I](bool Match, std::string NewHash) {
            // Folding both answers into one makes the first row fail if a hash of the pool's own
            // cost is needlessly renewed. The index is captured by value because the loop has
            // moved on by the time the callback runs.
            Results[I] = Match && NewHash.empty();
        });
    QTRY_VERIFY(std::all_of(Results.begin(), Results.end(), [](const auto& R) { return R.has_value(); }));
    for (std::size_t I = 0; I < Cases.size(); ++I)
        QVERIFY2(*Results[I] == Cases[I].Expected, qPrintable(QString::number(I)));
}

void TPasswordsTest::hashOfAnotherCostIsRenewed()
{
    TPasswords Cheap(TPasswords::TCost::TestsOnly), Dear(TPasswords::TCost::Interactive);
    std::string Hash;
    Cheap.Hash("pw", [&](std::string H) { Hash = std::move(H); });
    QTRY_VERIFY(!Hash.empty());
    std::optional<std::pair<bool, std::string>> Right, Wrong;
    Dear.Verify(Hash, "pw", [&](bool Match, std::string NewHash) { Right.emplace(Match, std::move(NewHash)); });
    Dear.Verify(Hash, "px", [&](bool Match, std::string NewHash) { Wrong.emplace(Match, std::move(NewHash)); });
    QTRY_VERIFY_WITH_TIMEOUT(Right && Wrong, 20000);
    QVERIFY(Right->first);
    QVERIFY2(QString::fromStdString(Right->second).startsWith("$argon2id$v=19$m=65536,t=2,p=1$"),
             Right->second.c_str());
    // A wrong password must bring no new hash: storing one would replace the account's password
    // with the guess.
    QCOMPARE(*Wrong, std::make_pair(false, std::string()));
}

void TPasswordsTest::resultsArriveOnTheOwnersThread()
{
    TPasswords Passwords(TPasswords::TCost::TestsOnly);
    constexpr int Count = 50;
    int Done = 0;
    bool OnOwner = true;
    for (int I = 0; I < Count; ++I)
        Passwords.Hash("pw", [&](std::string) {
            // The test object lives on the thread that made Passwords, so its thread() stands for
            // the owner's.
            OnOwner = OnOwner && QThread::currentThread() == thread();
            ++Done;
        });
    // Never from inside the call, even when the hash is quick.
    QCOMPARE(Done, 0);
    QTRY_COMPARE(Done, Count);
    QVERIFY(OnOwner);
}

void TPasswordsTest::poolStaysWithinTheMemoryBudget_data()
{
    QTest::addColumn<int>("fit");
    QTest::newRow("one hash") << 1;
    QTest::newRow("two hashes") << 2;
    QTest::newRow("three hashes") << 3;
}

// However many requests come at once, no more than the budget holds run at
// the same time; the rest wait and are all done.
void TPasswordsTest::poolStaysWithinTheMemoryBudget()
{
    QFETCH(int, fit);
    const int Cores = std::max(1, QThread::idealThreadCount());
    // This temporary pool exists only to tell how much memory one hash takes.
    const std::size_t Each = TPasswords(TPasswords::TCost::TestsOnly, nullptr, 1).HashMemory();
    // The extra half hash checks that the division rounds down: with fit 2 the budget is 2.5
    // hashes, and just two may run together.
    TPasswords Passwords(TPasswords::TCost::TestsOnly, nullptr, Each * std::size_t(fit) + Each / 2);
    // The cores cap the pool too: with fit 3 on a machine of two cores, two threads are expected.
    QCOMPARE(Passwords.Threads(), std::min(fit, Cores));
    constexpr int Count = 60;
    int Done = 0;
    std::string Hash;
    // The verifications below need a finished hash, so this one is awaited before the flood.
    Passwords.Hash("pw", [&](std::string H) { Hash = std::move(H); });
    QTRY_VERIFY(!Hash.empty());
    for (int I = 0; I < Count; ++I) {
        Passwords.Hash("pw", [&](std::string) { ++Done; });
        Passwords.Verify(Hash, "pw", [&](bool, std::string) { ++Done; });
    }
    QTRY_COMPARE_WITH_TIMEOUT(Done, 2 * Count, 20000);
    QVERIFY(Passwords.MostAtOnce() >= 1);
    QVERIFY2(Passwords.MostAtOnce() <= fit, QByteArray::number(Passwords.MostAtOnce()));

    // At the real cost, the default budget holds four.
    TPasswords Real(TPasswords::TCost::Interactive);
    // On fewer than four cores this line checks only the cap by cores, so the next one pins the
    // budget's share by itself.
    QCOMPARE(Real.Threads(), std::min<int>(Cores, int(TPasswords::MaxHashMemory / Real.HashMemory())));
    QCOMPARE(int(TPasswords::MaxHashMemory / Real.HashMemory()), 4);
}

void TPasswordsTest::destroyingDropsPendingResults()
{
    std::atomic<int> Called = 0;
    {
        TPasswords Passwords(TPasswords::TCost::TestsOnly);
        for (int I = 0; I < 200; ++I)
            Passwords.Hash("pw", [&](std::string) { ++Called; });
    }
    // The block above never ran the event loop, so results may have been queued when the pool
    // went. This wait would deliver any that survived.
    QTest::qWait(50);
    QCOMPARE(Called.load(), 0);
}

void TPasswordsTest::wipeClearsTheWholeCapacity()
{
    // With the usual standard libraries, 5 characters fit inside the string object and 300 need
    // the heap, so both kinds of storage are covered.
    for (const std::size_t Size : {std::size_t(5), std::size_t(300)}) {
        std::string Text(Size, 'p');
        // Shrinking keeps the old characters in the buffer beyond the new size, where a wipe of
        // size() bytes alone would miss them.
        Text.resize(1);
        const char* Data = Text.data();
        const std::size_t Capacity = Text.capacity();
        TPasswords::Wipe(Text);
        QVERIFY(Text.empty());
        QCOMPARE(Text.data(), Data);
        for (std::size_t I = 0; I < Capacity; ++I)
            QCOMPARE(Data[I], '\0');
    }
}

QTEST_GUILESS_MAIN(TPasswordsTest)
#include "tst_passwords.moc"
