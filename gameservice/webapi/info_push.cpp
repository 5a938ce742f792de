// Pushed client information and feedback: "/api/info" asks the push service for one
// message (event 161), telling it which earlier ones were shown, lost or delayed, kept in
// the counter lists of infopush.cfg; "/api/feedback" reports a pressed button. Each runs
// on a thread of its own and joins no COM apartment.
//
// The counter file is read and rewritten by the information thread and by the caller's
// markInfoShown: each read-modify-write holds infoFileLock, so neither loses the other's
// change.
#include "http_transport.h"  // first: winsock2.h before windows.h

#include <cwchar>
#include <new>

#include "account_state.h"
#include "gryd_core.h"
#include "service_log.h"
#include "webapi_requests.h"
#include "xmlcfg.h"

namespace gryd {
namespace {

const wchar_t kLog[] = L"qloginRuninfo";
// The index is the list number that the counter methods take: 0 for a message received but not yet
// marked shown, 1 for shown, 2 for delayed. RequestInfo and MarkInfoShown pass these numbers as
// literals, so the order here must not change.
const wchar_t* const kSections[3] = {L"unsuccess", L"success", L"delay"};
constexpr UINT kMaxCounterItems = 10000;

// The address is copied into the parameter, so the caller's string may go away while the thread
// still runs.
struct InfoParameter {
    AccountState* state;
    std::wstring address;
};

struct FeedbackParameter {
    AccountState* state;
    std::wstring messageId;
    std::wstring buttonId;
};

// Once the thread runs it owns the parameter and deletes it after the request. StartInfoRequest
// deletes it only when the thread could not be started.
DWORD WINAPI InfoRequestThread(void* p) {
    InfoParameter* parameter = static_cast<InfoParameter*>(p);
    parameter->state->RequestInfo(parameter->address.c_str());
    delete parameter;
    return 0;
}

DWORD WINAPI FeedbackThread(void* p) {
    FeedbackParameter* parameter = static_cast<FeedbackParameter*>(p);
    parameter->state->SendFeedback(parameter->messageId.c_str(), parameter->buttonId.c_str());
    delete parameter;
    return 0;
}

// Answers null both for a missing node and for a node without text, so callers need a single test.
// The pointer is the node's own text and is good only as long as the node.
const wchar_t* Text(const xmlcfg::XmlNode* node) { return node && node->text ? node->text : nullptr; }

// A decimal attribute into `out` when present.
void IntAttribute(const xmlcfg::XmlNode* node, const wchar_t* name, std::int32_t* out) {
    // A missing attribute leaves the field as it was. Text that is not a number stores 0, because
    // that is what wcstol returns for it.
    const wchar_t* v = nullptr;
    if (node->GetAttributeValue(name, &v) && v) *out = static_cast<std::int32_t>(wcstol(v, nullptr, 10));
}

// The old string is freed first, so an element that comes twice replaces the text instead of
// leaking it. The new text must therefore not be the field's own string. Null text empties the
// field.
void SetText(BSTR* field, const wchar_t* text) {
    SysFreeString(*field);
    *field = text ? SysAllocString(text) : nullptr;
}

// RequestInfo calls this right after Notify, so a receiver that wants to keep a text has to copy
// it during the callback. The pointers are set to null, which makes a second call harmless.
void FreeRecord(InfoPushRecord* record) {
    for (BSTR* text : {&record->id, &record->title, &record->html, &record->delayId}) {
        SysFreeString(*text);
        *text = nullptr;
    }
}

// A time of -1 means that the answer carried none; ParseInfoAnswer never overwrites it with
// another -1.
InfoPushRecord EmptyRecord() {
    InfoPushRecord record = {};
    record.time = -1;
    return record;
}

// The parameters both push requests share: the consumer key, the user number when
// someone is (or was) signed in, the machine identity.
void AddPushParameters(AccountState* state, SignedRequest* request) {
    const LoginInfo l = state->CopyLogin();
    if (l.loggedIn || l.savedLogin) request->params.Add(L"lw", std::to_wstring(l.lwid));
    wchar_t id[50] = {};
    state->GetMachineId(id);
    request->params.Add(L"uuid", id);
}

// The items m3 and m7 become "m3,m7"; an empty list gives an empty text.
std::wstring Join(const std::vector<std::wstring>& items) {
    std::wstring text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) text += L",";
        text += items[i];
    }
    return text;
}

}  // namespace

// The lambda picks the children it knows by name and ignores the others. Strings already stored in
// the record stay there when the parse fails later, so the caller frees the record whatever the
// result.
int ParseInfoAnswer(ResponseBuffer* buffer, ReplyStatus* status, InfoPushRecord* record) {
    if (!record) return 0;
    return ParseEnvelope(buffer, status, nullptr, [record](const xmlcfg::XmlNode* child, int) {
        if (wcscmp(child->name, L"time") == 0) {
            const std::int32_t time = Text(child) ? static_cast<std::int32_t>(wcstol(Text(child), nullptr, 10)) : -1;
            if (time != -1) record->time = time;
            return;
        }
        if (wcscmp(child->name, L"infos") != 0) return;
        // All items go into the one record, so later ones win field by field. With an Info of id
        // m1 and priority 2 followed by an Info of id m2 without a priority, the record ends with
        // m2 and priority 2.
        for (std::int32_t i = 0; i < child->childCount; ++i) {
            const xmlcfg::XmlNode* item = child->children[i];
            if (wcscmp(item->name, L"Info") == 0) {
                const wchar_t* id = nullptr;
                if (item->GetAttributeValue(L"id", &id) && id) SetText(&record->id, id);
                IntAttribute(item, L"priority", &record->priority);
                IntAttribute(item, L"feed", &record->feed);
                for (std::int32_t j = 0; j < item->childCount; ++j) {
                    const xmlcfg::XmlNode* part = item->children[j];
                    // Two kinds of part share the loop below: InfoPopFrame supplies two numbers
                    // and the Title, InfoContent supplies only the html.
                    const bool frame = wcscmp(part->name, L"InfoPopFrame") == 0;
                    if (frame) {
                        IntAttribute(part, L"timeout", &record->timeout);
                        IntAttribute(part, L"templateId", &record->templateId);
                    } else if (wcscmp(part->name, L"InfoContent") != 0) {
                        continue;
                    }
                    const wchar_t* wanted = frame ? L"Title" : L"html";
                    for (std::int32_t k = 0; k < part->childCount; ++k)
                        if (wcscmp(part->children[k]->name, wanted) == 0)
                            SetText(frame ? &record->title : &record->html, Text(part->children[k]));
                }
            } else if (wcscmp(item->name, L"DelayInfo") == 0) {
                const wchar_t* id = nullptr;
                if (item->GetAttributeValue(L"id", &id) && id && *id) SetText(&record->delayId, id);
            }
        }
    });
}

// Null keeps the stored text, while an empty string replaces it. RequestInfo reads both texts
// under the same lock.
void AccountState::SetClientStrings(const wchar_t* text1, const wchar_t* text2) {
    Hold hold(loginLock);
    if (text1) clientText1 = text1;
    if (text2) clientText2 = text2;
}

// At most one information request runs at a time. The wait of zero only asks whether the earlier
// thread has ended; S_FALSE says it has not, and nothing is started. The lock is held until the
// new handle is stored, so two callers cannot both find the place free.
HRESULT AccountState::StartInfoRequest(const wchar_t* address) {
    Hold hold(threadLock);
    if (infoThread && WaitForSingleObject(infoThread, 0) == WAIT_TIMEOUT) return S_FALSE;
    if (infoThread) CloseHandle(infoThread);
    infoThread = nullptr;
    InfoParameter* parameter = new (std::nothrow) InfoParameter{this, address ? address : L""};
    if (!parameter) return E_FAIL;
    const HRESULT hr = StartThread(InfoRequestThread, parameter, &infoThread);
    if (FAILED(hr)) delete parameter;
    return hr;
}

// An empty message id is refused but an empty button id is accepted. Unlike information requests,
// several feedback threads may run at once, which is why their handles go into a list.
HRESULT AccountState::StartFeedback(const wchar_t* messageId, const wchar_t* buttonId) {
    if (!messageId || !*messageId || !buttonId) return E_FAIL;
    FeedbackParameter* parameter = new (std::nothrow) FeedbackParameter{this, messageId, buttonId};
    if (!parameter) return E_FAIL;
    if (FAILED(StartListedThread(FeedbackThread, parameter, &feedbackThreads))) {
        delete parameter;
        return E_FAIL;
    }
    return S_OK;
}

// Returns 1 when a message went to the callback, else 0. The record is freed on both ways out,
// also when parsing stopped halfway.
int AccountState::RequestInfo(const wchar_t* address) {
    InfoPushRecord record = EmptyRecord();
    ResponseBuffer buffer;
    ReplyStatus status;
    int delivered = 0;
    if (address && *address) {
        // The host's own address, fetched as it stands; the counters are not involved.
        if (HttpGet(address, this, &buffer) == 200 && !Stopping() && ParseInfoAnswer(&buffer, &status, &record)) {
            Notify([&](CAccountCallback* cb) { cb->onInfoPush(0, &record); });
            delivered = 1;
        }
        FreeRecord(&record);
        return delivered;
    }
    std::vector<std::wstring> shown, lost, delayed;
    {
        // One hold covers all three reads because MarkInfoShown moves an id from list 0 to list 1.
        // Separate holds could show that id in both lists or in neither.
        Hold hold(infoFileLock);
        ReadInfoCounterSection(1, &shown);
        ReadInfoCounterSection(0, &lost);
        ReadInfoCounterSection(2, &delayed);
    }
    // Delayed messages are reported together with the lost ones: lost m4 and delayed m6 are sent
    // as "m4,m6".
    lost.insert(lost.end(), delayed.begin(), delayed.end());
    SignedRequest request;
    request.baseUrl = endpoints.push + L"/api/info";
    AddPushParameters(this, &request);
    request.params.Add(L"lastNumber", shown.empty() ? L"m0" : shown.front());
    request.params.Add(L"lostNumber", Join(lost));
    request.params.Add(L"mainChannel", partnerMain);
    request.params.Add(L"secondChannel", partnerSecond);
    {
        Hold hold(loginLock);
        request.params.Add(L"bigVersion", reportText);
        request.params.Add(L"smallVersion", clientText1);
        request.params.Add(L"kernelVersion", clientText2);
    }
    const int transfer = SendSignedGet(this, &request, &buffer, kLog);
    // Unless every one of these conditions holds, the counter file stays untouched, and the next
    // request reports the same ids again.
    if (transfer == 200 && !Stopping() && ParseInfoAnswer(&buffer, &status, &record) && record.id) {
        {
            Hold hold(infoFileLock);
            // An accepted answer starts the lists afresh. With m3 shown and m4 lost, an answer
            // with id m5 and no delayed id leaves only m5, in list 0. A null delayId is ignored by
            // AddInfoCounterItem.
            for (int list = 0; list < 3; ++list) ClearInfoCounterSection(list);
            AddInfoCounterItem(record.id, 0);
            AddInfoCounterItem(record.delayId, 2);
        }
        // The id is on file before the callback runs, so a MarkInfoShown called from there finds
        // it in list 0. The file lock has been released by then.
        Notify([&](CAccountCallback* cb) { cb->onInfoPush(0, &record); });
        delivered = 1;
    }
    FreeRecord(&record);
    return delivered;
}

int AccountState::SendFeedback(const wchar_t* messageId, const wchar_t* buttonId) {
    if (!messageId || !buttonId) return 0;
    SignedRequest request;
    request.baseUrl = endpoints.push + L"/api/feedback";
    AddPushParameters(this, &request);
    request.params.Add(L"id", messageId);
    request.params.Add(L"buttonId", buttonId);
    ResponseBuffer buffer;
    const int transfer = SendSignedGet(this, &request, &buffer, kLog);
    ReplyStatus status;
    return transfer == 200 && ParseReplyEnvelope(&buffer, &status) ? 1 : 0;
}

// Both steps happen under one hold. Only an id that begins with a lower-case m enters the shown
// list; any other is just taken off list 0.
void AccountState::MarkInfoShown(const wchar_t* id) {
    Hold hold(infoFileLock);
    RemoveUnsuccessItem(id);
    if (id && id[0] == L'm') AddInfoCounterItem(id, 1);
}

// None of the section methods takes infoFileLock itself, so the caller must hold it. A number out
// of range or an empty path gives an empty list, and gaps are skipped: a count of 3 with item1
// missing yields two entries.
void AccountState::ReadInfoCounterSection(int number, std::vector<std::wstring>* list) {
    list->clear();
    if (number < 0 || number > 2 || infoPushPath.empty()) return;
    const UINT count = GetPrivateProfileIntW(kSections[number], L"count", 0, infoPushPath.c_str());
    // A damaged count is not followed into millions of profile reads.
    for (UINT i = 0; i < count && i < kMaxCounterItems; ++i) {
        wchar_t key[32], value[260] = {};
        _snwprintf(key, 32, L"item%u", i);
        GetPrivateProfileStringW(kSections[number], key, L"", value, 260, infoPushPath.c_str());
        if (value[0]) list->push_back(value);
    }
}

// A null key name makes Windows delete the whole section, the count and all items together.
void AccountState::ClearInfoCounterSection(int number) {
    if (number < 0 || number > 2 || infoPushPath.empty()) return;
    WritePrivateProfileStringW(kSections[number], nullptr, nullptr, infoPushPath.c_str());
}

// The section is removed first, since going from three items to two would otherwise leave the old
// item2 behind. An empty list leaves no section at all, which reads back as a count of 0.
void AccountState::WriteInfoCounterSection(int number, const std::vector<std::wstring>& list) {
    ClearInfoCounterSection(number);
    if (list.empty() || number < 0 || number > 2 || infoPushPath.empty()) return;
    WritePrivateProfileStringW(kSections[number], L"count", std::to_wstring(list.size()).c_str(), infoPushPath.c_str());
    for (size_t i = 0; i < list.size(); ++i)
        WritePrivateProfileStringW(kSections[number], (L"item" + std::to_wstring(i)).c_str(), list[i].c_str(),
                                   infoPushPath.c_str());
}

// An id already listed, compared without regard to case, is not added again and still answers 1. 0
// means only that the id was null or empty.
int AccountState::AddInfoCounterItem(const wchar_t* id, int number) {
    if (!id || !*id) return 0;
    std::vector<std::wstring> list;
    ReadInfoCounterSection(number, &list);
    for (const std::wstring& item : list)
        if (_wcsicmp(item.c_str(), id) == 0) return 1;
    list.push_back(id);
    WriteInfoCounterSection(number, list);
    return 1;
}

// Taking out the first match is enough because AddInfoCounterItem lets no duplicate in. The loop
// must end there, as the erase invalidates its iterator. The result is 1 whether or not the id was
// found.
int AccountState::RemoveUnsuccessItem(const wchar_t* id) {
    if (!id || !*id) return 0;
    std::vector<std::wstring> list;
    ReadInfoCounterSection(0, &list);
    for (auto it = list.begin(); it != list.end(); ++it)
        if (_wcsicmp(it->c_str(), id) == 0) {
            list.erase(it);
            WriteInfoCounterSection(0, list);
            break;
        }
    return 1;
}

}  // namespace gryd
