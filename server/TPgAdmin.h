// TPgAdmin: the admin's account commands (TAdmin) on a PostgreSQL database
// several nodes share, made directly in the database through a TPgLink.
//
// No node is asked: every node reads an account again at each login
// (TStoreBackend::Refresh), so a new account, a new password or a removal
// holds on every node from the account's next login there. Sessions already
// logged in stay until they end (their rows go with a removed account).
//
// Answer takes a request and gives an answer in the admin socket's words
// (TAdminSocket): "add HEXNAME HASH", "passwd HEXNAME HASH", "remove
// HEXNAME", "list"; "ok", "ok HEXNAME..." (list, in the order the accounts
// were made) or "error REASON", the reasons as a node's own directory gives
// them. It makes or migrates the schema first (TPgSchema), so a fresh
// database can be given its first accounts before any node runs.
//
// It runs the thread's event loop until answered: a QCoreApplication must
// exist. A database that cannot be reached is an error at once (libpq's
// reason), and so is one that gives no answer within AnswerTimeoutMs.
#pragma once

#include <QString>

#include <string>

namespace TPgAdmin {

constexpr int AnswerTimeoutMs = 60000;

// Whether --database names a PostgreSQL database rather than a SQLite file:
// TPgLink::IsConnectionString.
bool IsPostgres(const QString& Database);

std::string Answer(const std::string& ConnInfo, const std::string& Request);

} // namespace TPgAdmin
