#include "TPasswords.h"

#include <QMetaObject>
#include <QSemaphore>
#include <QThread>

#include <sodium.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace {
// A password text that is wiped when it goes, however the request ends.
struct TSecret {
    std::string Text;
    explicit TSecret(std::string&& From) : Text(std::move(From)) { TPasswords::Wipe(From); }
    TSecret(const TSecret&) = delete;
    TSecret& operator=(const TSecret&) = delete;
    ~TSecret() { TPasswords::Wipe(Text); }
};
} // namespace

TPasswords::TRunning::TRunning(TPasswords& Owner) : FOwner(Owner)
{
    const int Now = ++FOwner.FRunning;
    int Most = FOwner.FMostAtOnce.load();
    while (Now > Most && !FOwner.FMostAtOnce.compare_exchange_weak(Most, Now)) {
    }
}

TPasswords::TRunning::~TRunning() { --FOwner.FRunning; }

TPasswords::TPasswords(TCost Cost, QObject* Parent, std::size_t MemoryBudget)
    : QObject(Parent),
      FOpsLimit(Cost == TCost::Interactive ? crypto_pwhash_OPSLIMIT_INTERACTIVE : crypto_pwhash_OPSLIMIT_MIN),
      FMemLimit(Cost == TCost::Interactive ? crypto_pwhash_MEMLIMIT_INTERACTIVE : crypto_pwhash_MEMLIMIT_MIN)
{
    // Safe to call more than once and from any thread; it fails only when
    // the system has no source of randomness, which makes every hash fail.
    [[maybe_unused]] const int Ready = sodium_init();
    const std::size_t Fit = std::max<std::size_t>(1, MemoryBudget / FMemLimit);
    FPool.setMaxThreadCount(static_cast<int>(std::min<std::size_t>(Fit, std::max(1, QThread::idealThreadCount()))));
    // Every worker is made now and kept: a thread made later, while others
    // hash, waits for the address-space lock their large mappings hold, and
    // that wait would fall on the event loop (hundreds of milliseconds).
    FPool.setExpiryTimeout(-1);
    const int Threads = FPool.maxThreadCount();
    QSemaphore Started, Release;
    for (int I = 0; I < Threads; ++I)
        FPool.start([&] {
            Started.release();
            Release.acquire();
        });
    Started.acquire(Threads);
    Release.release(Threads);
    FPool.waitForDone();
}

TPasswords::~TPasswords()
{
    FPool.clear();
    FPool.waitForDone();
}

void TPasswords::Wipe(std::string& Text)
{
    sodium_memzero(Text.data(), Text.capacity());
    Text.clear();
}

void TPasswords::Hash(std::string Password, THashDone Done)
{
    auto Secret = std::make_shared<TSecret>(std::move(Password));
    FPool.start([this, Secret, Done = std::move(Done), Ops = FOpsLimit, Mem = FMemLimit]() mutable {
        char Out[crypto_pwhash_STRBYTES];
        const TRunning Running(*this);
        const int Failed = crypto_pwhash_str(Out, Secret->Text.data(), Secret->Text.size(), Ops, Mem);
        Wipe(Secret->Text);
        std::string Result = Failed == 0 ? std::string(Out) : std::string();
        QMetaObject::invokeMethod(
            this, [Done = std::move(Done), Result = std::move(Result)] { Done(Result); }, Qt::QueuedConnection);
    });
}

void TPasswords::Verify(std::string Hash, std::string Password, TVerifyDone Done)
{
    auto Secret = std::make_shared<TSecret>(std::move(Password));
    FPool.start([this, Secret, Hash = std::move(Hash), Done = std::move(Done), Ops = FOpsLimit,
                 Mem = FMemLimit]() mutable {
        const TRunning Running(*this);
        const bool Match = crypto_pwhash_str_verify(Hash.c_str(), Secret->Text.data(), Secret->Text.size()) == 0;
        std::string NewHash;
        char Out[crypto_pwhash_STRBYTES];
        if (Match && crypto_pwhash_str_needs_rehash(Hash.c_str(), Ops, Mem) != 0 &&
            crypto_pwhash_str(Out, Secret->Text.data(), Secret->Text.size(), Ops, Mem) == 0)
            NewHash = Out;
        Wipe(Secret->Text);
        QMetaObject::invokeMethod(
            this, [Done = std::move(Done), Match, NewHash = std::move(NewHash)] { Done(Match, NewHash); },
            Qt::QueuedConnection);
    });
}
