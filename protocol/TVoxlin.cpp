// The component itself: its records, its life, the output buffer and the
// session's outgoing elements.
#include "TVoxlin.h"
#include "TVoxlinText.h"

#include <string>

using voxlin_text::Attr;
using voxlin_text::Body;

namespace {

// Releases a chain from its front, one record at a time, so that a long
// chain never unwinds through nested destructors.
template <typename Record>
void ReleaseChain(std::unique_ptr<Record>& Head)
{
    while (Head)
        Head = std::move(Head->next);
}

} // namespace

// ---- Records ---------------------------------------------------------------

TVoxlin::attribute::~attribute() { ReleaseChain(next); }
TVoxlin::roster::~roster() { ReleaseChain(next); }
TVoxlin::group::~group() { ReleaseChain(next); }

// ---- Life ------------------------------------------------------------------

TVoxlin::TVoxlin()
{
    ResetRoster();
    ResetGroups();
}

TVoxlin::~TVoxlin() = default;

// ---- Output ----------------------------------------------------------------

void TVoxlin::FlushOutput()
{
    // The text leaves the buffer before the handler runs, so that an
    // operation started from the handler sends only its own text.
    AnsiString data = std::move(FOutputBuffer);
    FOutputBuffer.clear();
    if (FOnSendData && FLoggedIn)
        Raise(FOnSendData, std::move(data));
}

bool TVoxlin::Login()
{
    if (FLoggedIn)
        return false;
    FLoggedIn = true;
    std::string& out = FOutputBuffer;
    out += "<j type='connection'><type>client</type><ver>";
    Body(out, FClientName) += "</ver><protocol>";
    Body(out, FProtocolVersion) += "</protocol></j>";
    out += "<j type='login'><user>";
    Body(out, FUserName) += "</user><pass>";
    Body(out, FUserPassword) += "</pass><nick>";
    Body(out, FUserNickName) += "</nick></j>";
    out += "<j type='status'><say type='online'>";
    Body(out, FClientStatus) += "</say><priority>";
    out += std::to_string(FClientPriority);
    out += "</priority><status>normal</status></j>";
    FlushOutput();
    return true;
}

bool TVoxlin::Logout()
{
    if (!FLoggedIn)
        return false;
    FOutputBuffer += "<j type='logout'></j>";
    FlushOutput();
    FLoggedIn = false;
    ResetRoster();
    ResetGroups();
    return true;
}

void TVoxlin::SetClientStatus(AnsiString Value)
{
    FClientStatus = std::move(Value);
    if (!FLoggedIn)
        return;
    FOutputBuffer += "<j type='status'><say>";
    Body(FOutputBuffer, FClientStatus) += "</say></j>";
    FlushOutput();
}

void TVoxlin::SetClientPriority(int Value)
{
    FClientPriority = Value;
    if (!FLoggedIn)
        return;
    FOutputBuffer += "<j type='status'><priority>";
    FOutputBuffer += std::to_string(FClientPriority);
    FOutputBuffer += "</priority></j>";
    FlushOutput();
}

void TVoxlin::SendNote(AnsiString To, AnsiString ToNickName, AnsiString Thread, AnsiString Priority,
                       AnsiString Subject, AnsiString Message)
{
    std::string& out = FOutputBuffer;
    out += "<j type='message'><to name='";
    Attr(out, ToNickName) += "'>";
    Body(out, To) += "</to><thread>";
    Body(out, Thread) += "</thread><priority>";
    Body(out, Priority) += "</priority><subject>";
    Body(out, Subject) += "</subject><say>";
    Body(out, Message) += "</say></j>";
    FlushOutput();
}
