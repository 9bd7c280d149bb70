/*
 * Brings a database's tables to the schema this code reads, or reports why it cannot. Prepare
 * sends one batch that takes a lock, makes sure a version row exists, runs every step and reads
 * the version back. Each step tests the stored version itself, so nothing has to be asked
 * beforehand and the batch can be repeated without doing a step twice.
 */
#include "TPgSchema.h"

#include <string>
#include <vector>

namespace {
// Steps[V] takes the schema from version V to V + 1: one DO block that does
// its work, and moves the version on, only when the stored version is V.
// Constant text: nothing in it comes from outside.
const char* const Steps[] = {
    R"sql(DO $step$ BEGIN IF (SELECT version FROM voxlin_schema) = 0 THEN
    CREATE SEQUENCE account_ids INCREMENT BY 1024;
    CREATE SEQUENCE mail_ids INCREMENT BY 1024;
    CREATE TABLE accounts (
        id bigint PRIMARY KEY,
        name text COLLATE "C" NOT NULL UNIQUE,
        fold text COLLATE "C" NOT NULL UNIQUE,
        skeleton text COLLATE "C" NOT NULL UNIQUE,
        hash text NOT NULL,
        created timestamptz NOT NULL DEFAULT now());
    CREATE TABLE roster (
        id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
        account bigint NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
        grp text COLLATE "C" NOT NULL,
        contact text COLLATE "C" NOT NULL,
        UNIQUE (account, grp, contact));
    CREATE TABLE mail (
        id bigint PRIMARY KEY,
        recipient text COLLATE "C" NOT NULL,
        sender text COLLATE "C" NOT NULL DEFAULT '',
        element text NOT NULL,
        bytes integer NOT NULL CHECK (bytes >= 0),
        kept timestamptz NOT NULL DEFAULT now());
    CREATE INDEX mail_by_recipient ON mail (recipient, id);
    CREATE INDEX mail_by_sender ON mail (sender, kept);
    CREATE TABLE sessions (
        id text COLLATE "C" PRIMARY KEY,
        account bigint NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
        node text COLLATE "C" NOT NULL,
        lease_expiry timestamptz NOT NULL);
    CREATE INDEX sessions_by_account ON sessions (account);
    CREATE INDEX sessions_by_expiry ON sessions (lease_expiry);
    UPDATE voxlin_schema SET version = 1;
END IF; END $step$)sql",
    R"sql(DO $step$ BEGIN IF (SELECT version FROM voxlin_schema) = 1 THEN
    ALTER TABLE mail ADD COLUMN done text[] COLLATE "C" NOT NULL DEFAULT '{}';
    CREATE INDEX mail_written ON mail (recipient) WHERE done <> '{}';
    UPDATE voxlin_schema SET version = 2;
END IF; END $step$)sql",
};
// A new step is added at the end together with a higher Version. Databases past a step never run
// it again, so a change to an existing step does not reach them.
static_assert(std::size(Steps) == TPgSchema::Version);
} // namespace

void TPgSchema::Prepare(TPgLink& Link, TDone Done)
{
    // The lock lasts until the batch's transaction ends, so a second node starting at the same
    // time waits, then finds the version already moved on. A new database goes 0, 1, 2; one at
    // version 1 skips the first step and runs the second. If a step fails, the earlier ones and
    // their versions are undone with it.
    std::vector<TPgLink::TStatement> Batch = {
        {"SELECT pg_advisory_xact_lock($1::bigint)", {std::to_string(LockKey)}},
        {"CREATE TABLE IF NOT EXISTS voxlin_schema (version integer NOT NULL)", {}},
        {"INSERT INTO voxlin_schema (version) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM voxlin_schema)", {}},
    };
    for (const char* Step : Steps)
        Batch.push_back({Step, {}});
    Batch.push_back({"SELECT version FROM voxlin_schema", {}});
    const bool Queued = Link.Send(std::move(Batch), [Done](const std::vector<TPgLink::TResult>& Results) {
        // The failed statement is searched for because those after it, the last one included, say
        // only Aborted.
        for (const TPgLink::TResult& R : Results)
            if (R.Status == TPgLink::TStatus::Failed) {
                Done(TOutcome::Failed, 0, QString::fromStdString(R.Error + " (" + R.SqlState + ")"));
                return;
            }
        const TPgLink::TResult& Read = Results.back();
        if (Read.Status != TPgLink::TStatus::Ok || Read.Rows.size() != 1 || !Read.Rows[0].at(0)) {
            Done(TOutcome::Failed, 0, "the schema version cannot be read");
            return;
        }
        // A version above Version matches no step, so such a database is left as it is and
        // reported as Newer.
        const int Stored = std::stoi(*Read.Rows[0][0]);
        if (Stored > Version)
            Done(TOutcome::Newer, Stored,
                 QString("the database has schema version %1; this server reads up to %2").arg(Stored).arg(Version));
        else
            Done(TOutcome::Ready, Stored, {});
    });
    // Here Done runs inside Prepare, before it returns; otherwise it runs later from the event
    // loop. Callers must be ready for both.
    if (!Queued)
        Done(TOutcome::Failed, 0, "too many requests wait for the database");
}
