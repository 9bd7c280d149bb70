#include "TStore.h"

#include <utility>

TStore::TId TStore::Enqueue(const std::string& User, std::string Element)
{
    TMailbox& Box = FMailboxes[User];
    Box.Bytes += Element.size();
    Box.Notes.push_back(TMail{++FLastId, std::move(Element)});
    while (Box.Notes.size() > MaxStoredNotes || (Box.Bytes > MaxStoredBytes && Box.Notes.size() > 1)) {
        Box.Bytes -= Box.Notes.front().Element.size();
        Box.Notes.pop_front();
    }
    return FLastId;
}

void TStore::Peek(const std::string& User, TId After, std::size_t MaxBytes, std::vector<TMail>& Out) const
{
    auto It = FMailboxes.find(User);
    if (It == FMailboxes.end())
        return;
    std::size_t Bytes = 0;
    for (const TMail& Mail : It->second.Notes) {
        if (Mail.Id <= After)
            continue;
        if (Bytes >= MaxBytes)
            break;
        Bytes += Mail.Element.size();
        Out.push_back(Mail);
    }
}

TStore::TId TStore::Newest(const std::string& User) const
{
    auto It = FMailboxes.find(User);
    return It == FMailboxes.end() || It->second.Notes.empty() ? NoId : It->second.Notes.back().Id;
}

void TStore::Remove(const std::string& User, TId UpTo)
{
    auto It = FMailboxes.find(User);
    if (It == FMailboxes.end())
        return;
    TMailbox& Box = It->second;
    while (!Box.Notes.empty() && Box.Notes.front().Id <= UpTo) {
        Box.Bytes -= Box.Notes.front().Element.size();
        Box.Notes.pop_front();
    }
    if (Box.Notes.empty())
        FMailboxes.erase(It);
}
