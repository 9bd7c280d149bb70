// TAdmin: the admin's commands of voxlin-server, run in place of the server:
//   voxlin-server account add NAME      make an account (password asked)
//   voxlin-server account passwd NAME   give an account a new password
//   voxlin-server account remove NAME   remove an account, its roster and mail
//   voxlin-server account list          the accounts' names, one a line
//   voxlin-server backup DEST           a consistent copy of the database (TBackup)
// each with --database PATH (default TStore::DefaultPath(), as the server's).
// With --database naming a PostgreSQL database (TPgAdmin::IsPostgres) the
// account commands are made directly in it (TPgAdmin), and backup is refused
// (the database's own dump tool copies it).
//
// Accounts. When a server runs on the database, the change is made by that
// server through its admin socket (TAdminSocket): it closes a removed
// account's sessions at once, and a new password holds from the account's
// next login. Otherwise the command opens the database itself, holding the
// store's lock meanwhile (a server started then waits for nothing: it fails
// to open the file, as beside another server). A database file that does not
// exist is a failure; none is made.
//
// Passwords are read from the terminal with echo off (twice, to confirm), or,
// when standard input is not a terminal, as its first line; never from the
// command line or the environment. They are hashed here, at the server's real
// cost (TPasswords::TCost::Interactive), and only the hash leaves the
// process; every copy of the password is wiped.
//
// Exit status: 0 done; 1 failed, with one line on standard error (no such
// account, a name not allowed, the database missing or in use); 2 for a bad
// command line.
#pragma once

namespace TAdmin {

// Whether the command line names one of these commands (its first argument
// is "account" or "backup").
bool IsCommand(int argc, char** argv);

// Runs the command; returns the exit status.
int Main(int argc, char** argv);

} // namespace TAdmin
