/*
 * Unpacks an XML error list, reads it into a map from code to text and keeps each thread's last
 * error in a TLS slot. SetupErrorInfo does its work once, until FreeErrorInfo gives the slot back;
 * the table itself stays. Before set-up a message lookup returns null and the last error reads as
 * 0.
 */
#include "error_container.h"
#include "archive_extractor.h"
#include "engine_log.h"
#include "xmlcfg.h"
#include <cwchar>
#include <cstdint>

CErrorContainerD::~CErrorContainerD() { FreeErrorInfo(); }

bool CErrorContainerD::LoadTable() {
    std::wstring base = baseFolder_.empty() ? HostProgramFolder() : baseFolder_;
    if (base.empty()) return false;
    if (base.back() != L'\\') base += L'\\';
    const std::wstring data = base + L"data\\";
    {
        // The extractor and the stream each live in a block of their own, so both are destroyed
        // before the file is next opened or deleted.
        ArchiveExtractor extractor;
        extractor.ExtractDocument((data + L"error.dat").c_str(), data.c_str(), L"error.xml");
    }
    const std::wstring xmlPath = data + L"error.xml";
    xmlcfg::XmlDocument document;
    {
        xmlcfg::PXBFFileInputStream stream;
        if (!stream.Open(xmlPath.c_str())) return false;
        if (!document.Load(stream, nullptr, 0, L"..")) return false;
    }
    const xmlcfg::XmlNode* errors = document.GetRoot()->FindChild(L"errors");
    if (!errors) return false;
    // Cleared only after the new list has parsed, so a failed load leaves the earlier table in
    // place.
    table_.clear();
    for (int32_t i = 0; i < errors->childCount; ++i) {
        const xmlcfg::XmlNode* entry = errors->children[i];
        const wchar_t* id = nullptr;
        if (!entry->GetAttributeValue(L"id", &id) || !id || !*id || !entry->text) continue;
        // Decimal text: L"1005" becomes key 1005, and a repeated id keeps its last text.
        table_[wcstol(id, nullptr, 10)] = entry->text;
    }
    DeleteFileW(xmlPath.c_str());
    return true;
}

void CErrorContainerD::SetupErrorInfo() {
    if (setUp_) return;
    if (!LoadTable()) return;
    slot_ = TlsAlloc();
    setUp_ = true;
}

void CErrorContainerD::FreeErrorInfo() {
    if (slot_ != TLS_OUT_OF_INDEXES) {
        TlsFree(slot_);
        slot_ = TLS_OUT_OF_INDEXES;
    }
    // A later SetupErrorInfo must set up again, or the last error would be lost for good.
    setUp_ = false;
}

BSTR CErrorContainerD::GetErrorMsg(long code) const {
    auto it = table_.find(code);
    if (it == table_.end() || it->second.empty()) return nullptr;
    // A message of 300 characters is cut to 259; one of 40 keeps its length.
    const size_t length = it->second.size() < 259 ? it->second.size() : 259;
    return SysAllocStringLen(it->second.data(), static_cast<UINT>(length));
}

void CErrorContainerD::SetLastError(long code) noexcept {
    if (slot_ != TLS_OUT_OF_INDEXES) TlsSetValue(slot_, reinterpret_cast<void*>(static_cast<intptr_t>(code)));
}

long CErrorContainerD::GetLastError() const noexcept {
    // A thread that has set no error also reads 0, the initial value of a TLS slot.
    if (slot_ == TLS_OUT_OF_INDEXES) return 0;
    return static_cast<long>(reinterpret_cast<intptr_t>(TlsGetValue(slot_)));
}

CErrorContainerD& ProcessErrorContainer() {
    static CErrorContainerD container;
    return container;
}
