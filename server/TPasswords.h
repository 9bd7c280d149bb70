// TPasswords: password hashing off the event loop.
//
// Hashes are libsodium's crypto_pwhash_str strings (Argon2id, with the cost
// written into the string), verified with crypto_pwhash_str_verify. The work
// runs on a pool of its own with one thread per core (QThread::
// idealThreadCount), all made by the constructor and kept until the object
// goes; requests beyond that wait in the pool's queue, in the order they
// came.
//
// Every request's Done is called exactly once, on the thread that owns this
// object, from a later pass of its event loop: never from inside the call
// that made the request. Destroying the object waits for the hashes being
// computed and drops every result not yet delivered (their Done is then not
// called).
//
// The object owns the password texts it is given: each is wiped
// (sodium_memzero) as soon as its hash or verification is done, and a
// request dropped unstarted is wiped too. The caller wipes its own copies with
// Wipe.
#pragma once

#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

class TPasswords : public QObject {
public:
    // The longest password accepted, in bytes; a login with a longer one is
    // refused before any hashing.
    static constexpr std::size_t MaxPasswordBytes = 1024;
    // The memory all hashes running at once may take together, in bytes.
    static constexpr std::size_t MaxHashMemory = std::size_t(256) << 20;

    enum class TCost {
        Interactive, // libsodium's interactive limits: 2 passes over 64 MiB
        TestsOnly,   // libsodium's lowest limits: milliseconds, and easy to crack
    };

    // Done receives the hash, or empty text when hashing failed (out of memory).
    using THashDone = std::function<void(std::string Hash)>;
    // Done receives whether Password is the one that Hash was made from, and
    // when it is and Hash was made at another cost than this object's, a new
    // hash of it at this object's cost (otherwise empty text).
    using TVerifyDone = std::function<void(bool Match, std::string NewHash)>;

    // MemoryBudget stands for MaxHashMemory (tests give a smaller one).
    explicit TPasswords(TCost Cost, QObject* Parent = nullptr, std::size_t MemoryBudget = MaxHashMemory);
    ~TPasswords() override;

    void Hash(std::string Password, THashDone Done);
    void Verify(std::string Hash, std::string Password, TVerifyDone Done);

    // Overwrites every byte Text holds (its whole capacity) with zeros and
    // leaves it empty.
    static void Wipe(std::string& Text);

    // The number of worker threads.
    int Threads() const { return FPool.maxThreadCount(); }
    // The memory one hash at this object's cost takes, in bytes.
    std::size_t HashMemory() const { return FMemLimit; }
    // The most hashes or verifications that have run at the same time since
    // the object was made.
    int MostAtOnce() const { return FMostAtOnce.load(); }

private:
    // Counts a hash or verification running for as long as it lives.
    class TRunning {
    public:
        explicit TRunning(TPasswords& Owner);
        ~TRunning();
        TRunning(const TRunning&) = delete;
        TRunning& operator=(const TRunning&) = delete;

    private:
        TPasswords& FOwner;
    };

    unsigned long long FOpsLimit;
    std::size_t FMemLimit;
    std::atomic<int> FRunning{0};
    std::atomic<int> FMostAtOnce{0};
    QThreadPool FPool;
};
