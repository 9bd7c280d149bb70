/*
 * Carries out one admin request against a shared PostgreSQL database and returns the reply as a
 * line of text. Answer opens a link of its own, has the schema prepared, then sends the request's
 * statements as one batch, holding its caller in a nested event loop run by TWait. The link's
 * callbacks store their result and quit that loop; a tick ends it with an error when the link
 * fails or stays silent. The first failure ends the request, and its text becomes the reply.
 */
#include "TPgAdmin.h"

#include "TAdminSocket.h"
#include "TDirectory.h"
#include "TNames.h"
#include "TPgLink.h"
#include "TPgSchema.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>
#include <optional>
#include <sstream>
#include <vector>

namespace {
using TResults = std::vector<TPgLink::TResult>;

// Waits on the event loop for the link's answers, giving up when the link
// cannot reach the database or no answer comes within AnswerTimeoutMs.
class TWait {
public:
    // The link retries for ever and reports no final failure, so a tick looks at it every 50 ms.
    // While the link is not ready, one recorded error is enough to give up; once it is ready, only
    // the clock counts, and an old error is ignored.
    explicit TWait(TPgLink& Link) : FLink(Link)
    {
        FTick.setInterval(50);
        QObject::connect(&FTick, &QTimer::timeout, [this] {
            if (FLink.State() != TPgLink::TState::Ready && !FLink.LastError().isEmpty())
                Stop("cannot reach the database: " + FLink.LastError().simplified().toStdString());
            else if (FClock.elapsed() > TPgAdmin::AnswerTimeoutMs)
                Stop("the database did not answer");
        });
    }
    // Runs the loop until Done() or a failure (false, with Error).
    bool Until(const std::function<bool()>& Done)
    {
        // The clock starts anew for each wait, so the limit holds for one batch and not for the
        // whole request. Done is tested before the loop runs because a callback may already have
        // come, and a quit before exec has no effect.
        FClock.start();
        FTick.start();
        while (!Done() && Error.empty())
            FLoop.exec();
        FTick.stop();
        return Error.empty();
    }
    // Sends Batch and waits for its answer; false, with Error, when none or
    // when a statement failed.
    bool Run(std::vector<TPgLink::TStatement> Batch, TResults& Out)
    {
        // The callback writes to this local by reference. After a failed wait the batch may still
        // be queued in the link, so the event loop must not run again for this link; Answer
        // returns at once in that case.
        std::optional<TResults> Got;
        if (!FLink.Send(std::move(Batch), [&](const TResults& R) {
                Got = R;
                FLoop.quit();
            }))
            return Stop("too many requests wait for the database");
        if (!Until([&] { return Got.has_value(); }))
            return false;
        for (const TPgLink::TResult& R : *Got)
            if (R.Status == TPgLink::TStatus::Failed)
                return Stop("the database could not be changed: " + R.Error);
        Out = std::move(*Got);
        return true;
    }
    bool Stop(std::string Reason)
    {
        // The first reason is kept, and Until gives up for good once there is one.
        if (Error.empty())
            Error = std::move(Reason);
        FLoop.quit();
        return false;
    }
    void Quit() { FLoop.quit(); }
    std::string Error;

private:
    TPgLink& FLink;
    QEventLoop FLoop;
    QTimer FTick;
    QElapsedTimer FClock;
};

std::string Text(const std::optional<std::string>& Value) { return Value.value_or(""); }
} // namespace

bool TPgAdmin::IsPostgres(const QString& Database) { return TPgLink::IsConnectionString(Database); }

std::string TPgAdmin::Answer(const std::string& ConnInfo, const std::string& Request)
{
    std::istringstream Words(Request);
    std::string Verb, HexName, Hash, Name;
    Words >> Verb >> HexName >> Hash;
    // A list request carries no name, so nothing is decoded and Name stays empty.
    if (Verb != "list" && !TAdminSocket::FromHex(HexName, Name))
        return "error bad request";
    QString Refused;
    if (!TPgLink::Check(ConnInfo, Refused))
        return "error " + Refused.toStdString();

    // The callbacks below refer to locals that are destroyed before the link. No events run in
    // between, and the link drops waiting callbacks uncalled.
    TPgLink Link(ConnInfo);
    Link.Start();
    TWait Wait(Link);
    std::optional<std::string> Prepared; // empty text when ready
    TPgSchema::Prepare(Link, [&](TPgSchema::TOutcome Outcome, int, const QString& Error) {
        Prepared = Outcome == TPgSchema::TOutcome::Ready ? std::string() : Error.toStdString();
        Wait.Quit();
    });
    if (!Wait.Until([&] { return Prepared.has_value(); }))
        return "error " + Wait.Error;
    if (!Prepared->empty())
        return "error " + *Prepared;

    const TNames::TKeys Keys = TNames::KeysOf(Name);
    TResults R;
    if (Verb == "list") {
        if (!Wait.Run({{"SELECT name FROM accounts ORDER BY id", {}}}, R))
            return "error " + Wait.Error;
        std::string Out = "ok";
        for (const auto& Row : R[0].Rows)
            Out += " " + TAdminSocket::Hex(Text(Row.at(0)));
        return Out;
    }
    if (Verb == "add") {
        const std::string Looks = TPgLink::ArrayOf(Keys.Looks);
        // Made with its first roster entry, only when no account holds the
        // fold or a look-alike key; otherwise the holder is read.
        if (!Wait.Run({{"WITH made AS (INSERT INTO accounts (id, name, fold, skeleton, hash)"
                        " SELECT nextval('account_ids'), $1::text, $2::text, $3::text, $4::text"
                        " WHERE NOT EXISTS (SELECT 1 FROM accounts WHERE fold = $2 OR skeleton = ANY ($5::text[]))"
                        " ON CONFLICT DO NOTHING RETURNING id)"
                        " INSERT INTO roster (account, grp, contact) SELECT id, $6, $7 FROM made",
                        {Name, Keys.Fold, Keys.Skeleton, Hash, Looks, std::string(TDirectory::FirstGroup),
                         std::string(TDirectory::EchoUser)}},
                       {"SELECT name, fold = $1 FROM accounts WHERE fold = $1 OR skeleton = ANY ($2::text[])"
                        " ORDER BY fold = $1 DESC LIMIT 1",
                        {Keys.Fold, Looks}}},
                      R))
            return "error " + Wait.Error;
        // Affected counts the outer INSERT, the roster row, which is written only when made
        // returned an id. Test this before the second result: that SELECT runs in the same
        // transaction and also finds an account just made.
        if (R[0].Affected == 1)
            return "ok";
        if (R[1].Rows.empty())
            return "error the database could not be changed";
        const std::string Holder = Text(R[1].Rows[0].at(0));
        // An equal fold sorts first, as true precedes false in descending order. Booleans arrive
        // as text, t or f.
        if (Text(R[1].Rows[0].at(1)) == "t")
            return "error there is an account " + Holder + " already";
        return "error the name " + Name + " looks like the account " + Holder;
    }
    std::vector<TPgLink::TStatement> Batch;
    // For remove, the mail goes first because its recipient is looked up in the accounts row; in
    // the other order the subquery would give NULL and match no mail. Roster and session rows
    // follow by ON DELETE CASCADE.
    if (Verb == "passwd")
        Batch = {{"UPDATE accounts SET hash = $2 WHERE fold = $1", {Keys.Fold, Hash}}};
    else if (Verb == "remove")
        Batch = {{"DELETE FROM mail WHERE recipient = (SELECT name FROM accounts WHERE fold = $1)", {Keys.Fold}},
                 {"DELETE FROM accounts WHERE fold = $1", {Keys.Fold}}};
    else
        return "error bad request";
    if (Keys.Fold.empty())
        return "error there is no account " + Name;
    if (!Wait.Run(std::move(Batch), R))
        return "error " + Wait.Error;
    // The last statement is the one on accounts for both verbs, and fold is unique there, so the
    // count is 1 or 0. The number of mails deleted plays no part.
    return R.back().Affected == 1 ? "ok" : "error there is no account " + Name;
}
