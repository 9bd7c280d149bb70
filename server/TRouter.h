// TRouter: what the server does with each element a session reads: the
// connection answer, logins, presence, messages (delivery to every connection
// of the recipient, echo, mail kept for users who are not connected) and
// roster answers.
//
// Owned by TVoxlinServer. It keeps the sessions that are logged in, by user;
// the accounts are the directory's and the kept mail is the store's.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TDirectory;
class TSession;
class TStore;

class TRouter {
public:
    TRouter(TDirectory& Directory, TStore& Store, std::string ServerVersion);

    // Acts on one element of Session's stream: Type is its `type`, Body the
    // raw text between its head and close tag.
    void Dispatch(TSession& Session, std::string_view Type, std::string_view Body);
    // Forgets Session; called once as it closes.
    void Detach(TSession& Session);
    // Forgets every session, for the server's end.
    void DetachAll() { FOnline.clear(); }

private:
    void HandleLogin(TSession& Session, std::string_view Body);
    void HandleStatus(TSession& Session, std::string_view Body);
    void HandleMessage(TSession& Session, std::string_view Body);
    void HandleRoster(TSession& Session, std::string_view Body);
    void Deliver(const std::string& User, const std::string& Element);

    TDirectory& FDirectory;
    TStore& FStore;
    std::string FServerVersion;
    std::unordered_map<std::string, std::vector<TSession*>> FOnline;
};
