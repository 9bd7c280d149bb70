// TDirectory: the accounts of the server: user names, passwords and each
// account's roster (groups in the order they were made, and in each group its
// contacts in the order they were filed, each once).
//
// Owned by TVoxlinServer and used by TRouter on the event loop's thread only.
//
// Changes are made into the current batch; Commit makes the batch durable.
// The router calls Commit once per pass of the event loop, before it writes
// anything produced from that pass's input, so that whatever a peer sees
// after an account creation or a roster addition comes after that change is
// kept.
//
// A login may complete later than the call: its Done callback is then called
// on the event loop's thread from a later pass. The caller keeps Done safe to
// call after its session has gone.
#pragma once

#include <QByteArray>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TDirectory {
public:
    // The user every account knows from the start, who answers every message.
    static constexpr std::string_view EchoUser = "echo";
    // The group every new account starts with, holding EchoUser.
    static constexpr std::string_view FirstGroup = "online";

    enum class TLogin {
        Accepted, // the account exists and the password is its own
        Created,  // a new account was made in the current batch with this password
        Refused,  // no login under this name with this password
    };
    using TLoginDone = std::function<void(TLogin)>;

    // Checks User and Password, or makes the account when the name is free,
    // and calls Done exactly once with the result (at once or later).
    void LogIn(const std::string& User, std::string Password, TLoginDone Done);

    // Files Contact under Group in User's roster, making the group when new;
    // a contact already in that group is not filed twice.
    void Add(const std::string& User, const std::string& Group, const std::string& Contact);

    // Appends to Out up to Max of User's group names, starting at the From-th
    // (0 for the first); returns how many it appended.
    std::size_t Groups(const std::string& User, std::size_t From, std::size_t Max,
                       std::vector<std::string>& Out) const;
    // Appends to Out up to Max contacts of User's Group, starting at the
    // From-th; returns how many it appended (0 for an unknown group).
    std::size_t Contacts(const std::string& User, const std::string& Group, std::size_t From, std::size_t Max,
                         std::vector<std::string>& Out) const;

    // Makes the current batch durable. Kept in memory, there is nothing to do.
    void Commit() {}

private:
    struct TGroup {
        std::string Name;
        std::vector<std::string> Users;
        std::unordered_set<std::string> Known;
    };
    struct TAccount {
        QByteArray Salt;
        QByteArray Hash;
        std::vector<TGroup> Groups;
        std::unordered_map<std::string, std::size_t> GroupIndex;
    };

    static void File(TAccount& Account, const std::string& Group, const std::string& User);
    static QByteArray Digest(const std::string& Password, const QByteArray& Salt);

    std::unordered_map<std::string, TAccount> FAccounts;
};
