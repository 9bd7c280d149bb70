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

#include <cstddef>
#include <functional>
#include <string>

class TPasswords : public QObject {
public:
    // The longest password accepted, in bytes; a login with a longer one is
    // refused before any hashing.
    static constexpr std::size_t MaxPasswordBytes = 1024;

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

    explicit TPasswords(TCost Cost, QObject* Parent = nullptr);
    ~TPasswords() override;

    void Hash(std::string Password, THashDone Done);
    void Verify(std::string Hash, std::string Password, TVerifyDone Done);

    // Overwrites every byte Text holds (its whole capacity) with zeros and
    // leaves it empty.
    static void Wipe(std::string& Text);

    // The number of worker threads.
    int Threads() const { return FPool.maxThreadCount(); }

private:
    unsigned long long FOpsLimit;
    std::size_t FMemLimit;
    QThreadPool FPool;
};
