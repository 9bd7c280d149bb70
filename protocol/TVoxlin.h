// TVoxlin: the client side of the Voxlin protocol, without any network.
//
// The component holds the account and presence settings and a copy of the
// user's roster, turns the client's operations into protocol text and turns
// received text into events. It never touches a socket: the owner writes
// whatever OnSendData delivers to its connection and feeds whatever the
// connection receives to ReceiveData.
//
// Every unit of traffic is one top-level `j` element whose `type` attribute
// names it ("connection", "login", "status", "logout", "message", "roster").
//
// Texts are bytes (AnsiString is std::string); the component knows no
// character encoding. Names and values compare exactly, byte by byte.
// Nothing here throws or reports errors: a refused or malformed thing shows
// only as missing output, fewer values or a missing event.
//
// Threading: none. Every operation runs on the caller's thread, and every
// event is raised synchronously from inside the operation that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using AnsiString = std::string;
using TStringList = std::vector<AnsiString>;

class TVoxlin;

// Event handlers. Sender is always the component that raises the event.
using TSendDataEvent = std::function<void(TVoxlin* Sender, AnsiString Data)>;
using TServerInfoEvent = std::function<void(TVoxlin* Sender, AnsiString Version, AnsiString Protocol)>;
using TNewNoteEvent = std::function<void(TVoxlin* Sender, AnsiString From, AnsiString FromNickName, AnsiString Ext,
                                         AnsiString Thread, AnsiString Priority, AnsiString Subject,
                                         AnsiString Message)>;
using TRosterUpdateEvent = std::function<void(TVoxlin* Sender)>;

class TVoxlin {
public:
    // ---- Records -----------------------------------------------------------
    // Every record owns its successor: releasing a record releases the rest of
    // its chain. Releasing never recurses, so chains of any length are safe.

    // One name/value pair of an element head. Both texts are non-empty in a
    // stored record; pairs keep the order in which they stand in the head.
    struct attribute {
        AnsiString name;
        AnsiString value;
        std::unique_ptr<attribute> next;
        ~attribute();
    };

    // One scanned element: name (empty when none could be read), attribute
    // list (null when no pair was stored) and the raw body between the head
    // and the close tag (empty for a self-closing or an incomplete element).
    // Each scan into a tag replaces all three.
    struct tag {
        AnsiString name;
        std::unique_ptr<attribute> attributes;
        AnsiString body;
    };

    // One roster entry: a contact filed under a group.
    struct roster {
        AnsiString groupname;
        AnsiString username;
        std::unique_ptr<roster> next;
        ~roster();
    };

    // One roster group name.
    struct group {
        AnsiString name;
        std::unique_ptr<group> next;
        ~group();
    };

    // ---- Limits ------------------------------------------------------------
    // Received text that the intake could not use is kept for the next piece.
    // When, after an intake, more than this is left waiting, it is discarded
    // and the stream resynchronises at the next element.
    static constexpr std::size_t MaxReceiveBuffer = 4 * 1024 * 1024;
    // How many times waiting text has been discarded at MaxReceiveBuffer since
    // the component was made. The owner compares it with an earlier reading to
    // learn that an element too large was dropped.
    std::size_t ReceiveOverflows() const { return FReceiveOverflows; }

    // ---- Life --------------------------------------------------------------
    // A new component is logged out, has empty buffers, the default settings
    // below and two lists holding only their empty head records. Destruction
    // sends nothing, even when still logged in.
    TVoxlin();
    ~TVoxlin();
    TVoxlin(const TVoxlin&) = delete;
    TVoxlin& operator=(const TVoxlin&) = delete;

    // ---- Properties --------------------------------------------------------
    // Writing the account values or the client name only stores them; they
    // take effect at the next Login.
    const AnsiString& UserName() const { return FUserName; }
    void SetUserName(AnsiString Value) { FUserName = std::move(Value); }
    const AnsiString& UserNickName() const { return FUserNickName; }
    void SetUserNickName(AnsiString Value) { FUserNickName = std::move(Value); }
    const AnsiString& UserPassword() const { return FUserPassword; }
    void SetUserPassword(AnsiString Value) { FUserPassword = std::move(Value); }
    const AnsiString& ClientName() const { return FClientName; } // default "Windows Voxlin Client"
    void SetClientName(AnsiString Value) { FClientName = std::move(Value); }

    // Writing the priority or the status stores it and, while logged in,
    // sends the change element, also when the value did not change.
    int ClientPriority() const { return FClientPriority; } // default 10
    void SetClientPriority(int Value);
    const AnsiString& ClientStatus() const { return FClientStatus; } // default "I'm Online now"
    void SetClientStatus(AnsiString Value);

    const AnsiString& ProtocolVersion() const { return FProtocolVersion; } // "19981001"
    bool LoggedIn() const { return FLoggedIn; }

    // ---- Events ------------------------------------------------------------
    // Each getter returns a copy of the handler (empty when none is set).
    // Setting an event takes effect at once, also from inside a handler of
    // the same event: the handler that is running stays alive until it
    // returns, and the one set serves the next event (an empty one clears
    // the event).
    //
    // OnSendData carries the complete text of one operation (whole elements,
    // nothing between them), and is raised only while logged in: text made
    // while logged out or without a handler is dropped for good.
    TSendDataEvent OnSendData() const { return Copy(FOnSendData); }
    void SetOnSendData(TSendDataEvent Handler) { Store(FOnSendData, std::move(Handler)); }
    // A connection element arrived: the server's version and protocol texts.
    TServerInfoEvent OnServerInfo() const { return Copy(FOnServerInfo); }
    void SetOnServerInfo(TServerInfoEvent Handler) { Store(FOnServerInfo, std::move(Handler)); }
    // A message element arrived; every value is decoded.
    TNewNoteEvent OnNewNote() const { return Copy(FOnNewNote); }
    void SetOnNewNote(TNewNoteEvent Handler) { Store(FOnNewNote, std::move(Handler)); }
    // A roster answer with entries has been taken into the lists.
    TRosterUpdateEvent OnRosterUpdate() const { return Copy(FOnRosterUpdate); }
    void SetOnRosterUpdate(TRosterUpdateEvent Handler) { Store(FOnRosterUpdate, std::move(Handler)); }

    // ---- Session -----------------------------------------------------------
    // Sends the connection, login and presence elements in one piece and
    // becomes logged in. Returns false, doing nothing, when already logged in.
    bool Login();
    // Sends the logout element, becomes logged out and empties both lists.
    // Returns false, doing nothing, when not logged in.
    bool Logout();
    // Sends one message element. Priority is free text. Dropped unless
    // logged in.
    void SendNote(AnsiString To, AnsiString ToNickName, AnsiString Thread, AnsiString Priority, AnsiString Subject,
                  AnsiString Message);

    // ---- Intake ------------------------------------------------------------
    // Takes one piece of received text, cut anywhere, and dispatches every
    // top-level `j` element that is complete, in stream order. Other elements
    // are dropped; stray close tags and empty tags are skipped; an incomplete
    // `j` element waits for the next piece. The work done is linear in the
    // bytes received, whatever the sizes of the pieces. Handlers may call any
    // operation, ReceiveData included.
    void ReceiveData(std::string_view Text);
    // The received text that is waiting for the rest of its element.
    std::string_view ReceiveBuffer() const;
    // Forgets that waiting text, so that the next piece starts a new stream
    // (the owner's next connection). ReceiveOverflows does not change.
    void DiscardReceived();

    // ---- Roster ------------------------------------------------------------
    // Empties the group list and asks the server for the group names.
    void RequestGroups();
    // Asks the server to file User under Group and for Group's roster again.
    // The lists change only when the answer arrives.
    void AddToRoster(AnsiString Group, AnsiString User);
    // Appends every group name, in the order the groups became known.
    void GetGroups(TStringList& List) const;
    // Appends the users filed under Group, in the order they were added.
    // The empty group has no users.
    void GetGroupUsers(const AnsiString& Group, TStringList& List) const;

    // Used by the dispatch (public for it and its tests).
    // Adds a group name unless it is empty, "_all" or already known.
    void AddGroup(AnsiString Name);
    // Adds the (Group, User) pair unless known, then registers the group.
    void AddRosterEntry(AnsiString Group, AnsiString User);
    // Empties the roster list and requests the roster of every known group in
    // one piece, the empty-named head first.
    void RequestGroupRosters();

    // The chains in their order of record, each behind its empty head. New
    // records are only ever appended, so a record stays valid, and the records
    // after it are exactly those added since, until the chain is next reset.
    const roster* Roster() const { return FRoster.get(); }
    // Counts the resets of the roster chain (at construction, Logout and
    // RequestGroupRosters). While it keeps its value, every record read
    // earlier is still in the chain.
    std::size_t RosterGeneration() const { return FRosterGeneration; }
    const group* Groups() const { return FGroups.get(); }

    // ---- Scanner and codec (no component needed) ---------------------------
    // Scans the first element of Text into Tag: junk before the first '<' is
    // skipped; the head gives the name and the attribute list; the body runs
    // to the first close tag "</name>". Complete is false when the head is cut
    // (the rest is then empty) or the close tag is missing (the rest is then
    // everything after the head). Returns the rest: always a suffix of Text,
    // viewed in place and valid as long as Text is; when nothing is left (no
    // '<', or a cut head, which runs to the end) it is the empty view at the
    // end of Text, never a null view.
    static std::string_view ScanElement(tag& Tag, bool& Complete, std::string_view Text);
    // Scans the next child out of Remaining into Child, advances Remaining to
    // the rest and returns whether that child was complete.
    static bool NextChild(tag& Child, std::string_view& Remaining);
    // Parses the text of an element head after its name into a new list
    // (null when no pair is stored).
    static std::unique_ptr<attribute> ParseAttributes(std::string_view Text);
    // The value of the first pair named Name, or empty text.
    static AnsiString FindAttribute(const attribute* List, std::string_view Name);
    // The name of the first pair whose value is Value, or empty text.
    static AnsiString FindAttributeName(const attribute* List, std::string_view Value);
    // Decodes a received value in one pass: "&apos;", "&quot;", "&amp;",
    // "&lt;" and "&gt;" each become their character once (other references
    // stay as they are), and a CR is put before every LF that lacks one.
    static AnsiString Unescape(std::string_view Text);
    // Encodes a value for an element body: '&', '<' and '>'.
    static AnsiString EncodeBody(std::string_view Text);
    // Encodes a value for an attribute written between apostrophes: as for a
    // body, plus '\'' and '"', and a backslash is doubled.
    static AnsiString EncodeAttribute(std::string_view Text);

private:
    // One event's handler. While it runs, setting the event puts the new
    // handler in place at once and keeps the replaced one, unmoved, until the
    // outermost run of this event returns; so a handler may replace or clear
    // itself and go on using what it captured.
    template <class Handler>
    class THandlerSlot {
    public:
        explicit operator bool() const { return FCurrent != nullptr; }
        Handler Get() const { return FCurrent ? *FCurrent : Handler(); }
        void Set(Handler Value)
        {
            auto next = Value ? std::make_unique<const Handler>(std::move(Value)) : nullptr;
            if (FRunning > 0 && FCurrent)
                FRetired.push_back(std::move(FCurrent));
            FCurrent = std::move(next);
        }
        template <class... Args>
        void Raise(Args&&... Values)
        {
            const Handler* running = FCurrent.get();
            if (!running)
                return;
            struct TRun {
                THandlerSlot& slot;
                explicit TRun(THandlerSlot& S) : slot(S) { ++slot.FRunning; }
                ~TRun()
                {
                    if (--slot.FRunning == 0)
                        slot.FRetired.clear();
                }
            } run(*this);
            (*running)(std::forward<Args>(Values)...);
        }

    private:
        std::unique_ptr<const Handler> FCurrent;
        std::vector<std::unique_ptr<const Handler>> FRetired;
        int FRunning = 0;
    };
    template <class Handler>
    static Handler Copy(const THandlerSlot<Handler>& Slot)
    {
        return Slot.Get();
    }
    template <class Handler>
    static void Store(THandlerSlot<Handler>& Slot, Handler Value)
    {
        Slot.Set(std::move(Value));
    }
    // Calls the handler in Slot, if any, with this component as Sender.
    template <class Handler, class... Args>
    void Raise(THandlerSlot<Handler>& Slot, Args&&... Values)
    {
        Slot.Raise(this, std::forward<Args>(Values)...);
    }

    // The dispatch of one complete `j` element, from its tag or from views of
    // its attribute text and body. Views into the receive buffer stay valid
    // until a handler runs, which the dispatch does only once it has read the
    // whole body.
    void DispatchElement(const tag& Element);
    void DispatchHead(std::string_view Attributes, std::string_view Body);
    void Dispatch(std::string_view Type, std::string_view Body);
    void DispatchConnection(std::string_view Body);
    void DispatchMessage(std::string_view Body);
    void DispatchRoster(std::string_view Body);
    void FlushOutput();
    void ResetRoster();
    void ResetGroups();

    // The intake's memory of the element at the front of the buffer, so that
    // a long element arriving in many pieces is scanned only once.
    enum class TWait {
        None,
        Name, // the head is cut inside its name "j", or before any name
        Head, // the head of a `j` element or of a close tag is cut after its name
        Body, // the head of a `j` element is complete; its close tag is missing
    };
    void ResetWait();

    // Where the close tags of dropped elements stand. A dropped element looks
    // its close tag up by name; close tags not yet indexed are read, each
    // once, from where the index ends until the one sought is found or the
    // buffer ends. So the whole intake reads every close tag once, however
    // many elements are dropped and whatever their names. Offsets count from
    // the start of the stream, so the index stays true while nested intakes
    // consume and append; it is released when the outermost ReceiveData
    // returns.
    static constexpr std::size_t kNoCloseTag = static_cast<std::size_t>(-1);
    struct TCloseTag {
        std::uint64_t at;  // stream offset of the "</"
        std::size_t next;  // the next close tag of that name, or kNoCloseTag
    };
    struct TCloseName {
        std::size_t first; // the first not yet passed, or kNoCloseTag
        std::size_t last;
    };
    struct TNameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view Name) const { return std::hash<std::string_view>{}(Name); }
    };
    // The buffer position of the first "</Name>" at or after From, or npos
    // when there is none in the buffer.
    std::size_t FindCloseTag(std::string_view Name, std::size_t From);
    std::size_t IndexCloseTags(std::string_view Name, std::uint64_t From);
    void ReleaseCloseTags();
    std::vector<TCloseTag> FCloseTagList; // in stream order
    std::unordered_map<std::string, TCloseName, TNameHash, std::equal_to<>> FCloseTags;
    bool FCloseTagsBuilt = false;
    std::uint64_t FCloseTagsFrom = 0; // the index covers [From, To) of the stream
    std::uint64_t FCloseTagsTo = 0;
    std::uint64_t FCloseTagCut = kNoCloseTag; // a "</" at the end whose name is cut
    std::uint64_t FStreamBase = 0; // stream offset of FReceiveBuffer[0]

    THandlerSlot<TNewNoteEvent> FOnNewNote;
    THandlerSlot<TServerInfoEvent> FOnServerInfo;
    THandlerSlot<TSendDataEvent> FOnSendData;
    THandlerSlot<TRosterUpdateEvent> FOnRosterUpdate;
    AnsiString FProtocolVersion = "19981001";
    AnsiString FReceiveBuffer;
    AnsiString FOutputBuffer;
    bool FLoggedIn = false;
    AnsiString FClientName = "Windows Voxlin Client";
    int FClientPriority = 10;
    AnsiString FClientStatus = "I'm Online now";
    AnsiString FUserName;
    AnsiString FUserNickName;
    AnsiString FUserPassword;
    std::unique_ptr<roster> FRoster;
    std::unique_ptr<group> FGroups;

    // Intake state: FReceiveBuffer[0, FReceivePos) is consumed; the element at
    // FReceivePos is known to be incomplete up to FWaitScanned. FWaitHeadEnd
    // is where its name starts (Name) or where its body starts (Body).
    std::size_t FReceivePos = 0;
    TWait FWait = TWait::None;
    std::size_t FWaitScanned = 0;
    std::size_t FWaitHeadEnd = 0;
    std::size_t FIntakeDepth = 0; // ReceiveData calls under way, nested ones included
    std::size_t FReceiveOverflows = 0;
    std::size_t FRosterGeneration = 0;

    // Indexes beside the chains. Views point into the records' own texts,
    // which stay put until the chain is reset together with its index.
    // Lookups cost the same at any size and in any order of arrival.
    template <class Item>
    struct THashSlot {
        std::size_t hash = 0;
        Item* item = nullptr; // null: empty
    };
    // One group of the roster chain: its entries in chain order and, once it
    // holds more than kLinearUsers, an open-addressing table of their user
    // names (each slot the low 32 bits of the name's hash and the entry's
    // number + 1, 0 when empty; a power of two in size, at most half full).
    // Small groups are searched by walking their entries, so that many
    // groups of a few contacts cost no table each.
    static constexpr std::size_t kLinearUsers = 8;
    struct TGroupIndex {
        std::string_view name;
        std::size_t hash = 0;
        std::vector<const roster*> entries;
        std::vector<std::uint64_t> userSlots;
        std::size_t listedIn = 0; // the group chain (FGroupsGeneration) known to list it
        bool Contains(std::string_view User, std::uint32_t Hash) const;
        void Add(const roster* Entry, std::uint32_t Hash);
    };
    // A hash of a name, keyed once per process so that a peer cannot choose
    // names that collide.
    static std::size_t HashName(std::string_view Name);
    TGroupIndex* FindGroupIndex(std::string_view Name, std::size_t Hash) const;
    void AddGroupHashed(std::string_view Name, std::size_t Hash);
    void AddEntry(std::string_view Group, std::string_view User);
    // A roster entry with the hashes of its names, for the dispatch, which
    // asks the memory for an entry's user table (PrefetchEntry) while it
    // reads the next entry.
    struct TEntry {
        std::string_view group;
        std::string_view user;
        std::size_t groupHash;
        std::uint32_t userHash;
        TGroupIndex* index = nullptr; // the group's index when PrefetchEntry found one
    };
    void AddEntry(const TEntry& Entry);
    void PrefetchEntry(TEntry& Entry) const;

    std::deque<TGroupIndex> FGroupIndexes; // one per group name in the roster chain
    std::vector<THashSlot<TGroupIndex>> FGroupIndexSlots;
    // The group of the latest new entry, so that a run of entries of one group
    // looks the group up once. Cleared by either reset.
    TGroupIndex* FLastGroup = nullptr;
    roster* FRosterTail = nullptr;
    // The names of the group chain.
    // A short name is kept in its slot as well, so that a lookup reads no
    // record.
    struct TGroupNameSlot {
        std::size_t hash = 0;
        const group* item = nullptr; // null: empty
        char text[15];
        unsigned char size = 0; // of text, or kLongName when the name is longer
    };
    static constexpr unsigned char kLongName = 0xFF;
    std::vector<TGroupNameSlot> FGroupNameSlots;
    std::size_t FGroupNameCount = 0;
    std::size_t FGroupsGeneration = 1; // counts the resets of the group chain
    group* FGroupsTail = nullptr;
};
