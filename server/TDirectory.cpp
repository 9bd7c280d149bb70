#include "TDirectory.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>

#include <algorithm>

namespace {
constexpr int DigestIterations = 1000;
constexpr int SaltBytes = 16;
constexpr int DigestBytes = 32;
} // namespace

QByteArray TDirectory::Digest(const std::string& Password, const QByteArray& Salt)
{
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256,
                                              QByteArray(Password.data(), static_cast<qsizetype>(Password.size())),
                                              Salt, DigestIterations, DigestBytes);
}

void TDirectory::File(TAccount& Account, const std::string& Group, const std::string& User)
{
    auto [It, New] = Account.GroupIndex.try_emplace(Group, Account.Groups.size());
    if (New)
        Account.Groups.push_back(TGroup{Group, {}, {}});
    TGroup& G = Account.Groups[It->second];
    if (G.Known.insert(User).second)
        G.Users.push_back(User);
}

void TDirectory::LogIn(const std::string& User, std::string Password, TLoginDone Done)
{
    if (User.empty() || User == EchoUser) {
        Done(TLogin::Refused);
        return;
    }
    auto [It, New] = FAccounts.try_emplace(User);
    TAccount& Account = It->second;
    if (New) {
        Account.Salt.resize(SaltBytes);
        QRandomGenerator::system()->generate(Account.Salt.begin(), Account.Salt.end());
        Account.Hash = Digest(Password, Account.Salt);
        File(Account, std::string(FirstGroup), std::string(EchoUser));
        Done(TLogin::Created);
        return;
    }
    const QByteArray Hash = Digest(Password, Account.Salt);
    unsigned char Differ = Hash.size() == Account.Hash.size() ? 0 : 1;
    for (qsizetype I = 0; I < std::min(Hash.size(), Account.Hash.size()); ++I)
        Differ |= static_cast<unsigned char>(Hash[I] ^ Account.Hash[I]);
    Done(Differ == 0 ? TLogin::Accepted : TLogin::Refused);
}

void TDirectory::Add(const std::string& User, const std::string& Group, const std::string& Contact)
{
    auto It = FAccounts.find(User);
    if (It != FAccounts.end())
        File(It->second, Group, Contact);
}

std::size_t TDirectory::Groups(const std::string& User, std::size_t From, std::size_t Max,
                               std::vector<std::string>& Out) const
{
    auto It = FAccounts.find(User);
    if (It == FAccounts.end())
        return 0;
    const std::vector<TGroup>& Groups = It->second.Groups;
    std::size_t Count = 0;
    for (std::size_t I = From; I < Groups.size() && Count < Max; ++I, ++Count)
        Out.push_back(Groups[I].Name);
    return Count;
}

std::size_t TDirectory::Contacts(const std::string& User, const std::string& Group, std::size_t From,
                                 std::size_t Max, std::vector<std::string>& Out) const
{
    auto It = FAccounts.find(User);
    if (It == FAccounts.end())
        return 0;
    auto G = It->second.GroupIndex.find(Group);
    if (G == It->second.GroupIndex.end())
        return 0;
    const std::vector<std::string>& Users = It->second.Groups[G->second].Users;
    std::size_t Count = 0;
    for (std::size_t I = From; I < Users.size() && Count < Max; ++I, ++Count)
        Out.push_back(Users[I]);
    return Count;
}
