// The stand-in's file system (kservices_fs_fake.cpp): the volumes of kfake::addVolume seen below
// "\??\X:", file objects with related objects, the create dispositions, an I/O manager that sends
// each request through the driver's filter when the volume has one and re-issues a reparsed create
// at its new name, 8.3 aliases that the tests choose, directory queries in the platform's record
// layouts, mapped views that refuse truncation and a journal of what reached the file system.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kfake.h"
#include "kservices_fs.h"

namespace kfake {

typedef NTSTATUS (*FilterDispatch)(KsFilterDevice* device, KsIrp* irp);
void fsReset();  // forgets objects, aliases, views and the journal; the dispatch is cleared
void setFilterDispatch(FilterDispatch dispatch);
// The current process and thread of the calling host thread only (0: the shared ones).
void setThreadCurrent(uint32_t processId, uint32_t threadId);

struct OpenRequest {
    std::wstring name;  // "\??\X:\..." or, with `related`, relative to it
    KsFileObject* related = nullptr;
    uint32_t disposition = ks::kOpen;
    uint32_t options = ks::kFileSynchronousIoNonalert;
    uint8_t stackFlags = 0;
    bool userMode = true;
};
// A create as the I/O manager sends it; the file object on success (release with ioClose).
NTSTATUS ioCreate(const OpenRequest& request, KsFileObject** out, uint32_t* information = nullptr);
NTSTATUS ioRead(KsFileObject* fo, uint64_t offset, uint32_t length, void* buffer, uint32_t* done, bool paging = false);
NTSTATUS ioWrite(KsFileObject* fo, uint64_t offset, uint32_t length, const void* buffer, uint32_t* done,
                 bool paging = false);
// The same with the caller's buffer at `address` in its process's simulated user space, where the
// fault ranges apply (the buffer of a request of neither kind, as an application gives it).
NTSTATUS ioReadUser(KsFileObject* fo, uint64_t offset, uint32_t length, uint32_t address, uint32_t* done);
NTSTATUS ioWriteUser(KsFileObject* fo, uint64_t offset, uint32_t length, uint32_t address, uint32_t* done);
NTSTATUS ioQueryInformation(KsFileObject* fo, uint32_t infoClass, void* buffer, uint32_t length, uint32_t* done);
NTSTATUS ioSetInformation(KsFileObject* fo, uint32_t infoClass, const void* buffer, uint32_t length);
NTSTATUS ioQueryDirectory(KsFileObject* fo, uint32_t infoClass, void* buffer, uint32_t length, bool restart,
                          bool single, const std::wstring* pattern, uint32_t* done);
void ioClose(KsFileObject* fo);
// A rename request's buffer (FILE_RENAME_INFORMATION) for `newName` ("\??\X:\...").
std::vector<uint8_t> renameInfo(const std::wstring& newName, bool replace = false);

std::wstring openedPath(KsFileObject* fo);  // "\??\X:\..." of an opened object
// `shortName` stands for `longName` inside the folder `ntFolder` ("\??\X:\...").
void addShortName(const std::wstring& ntFolder, const std::wstring& shortName, const std::wstring& longName);
void setMappedView(const std::wstring& ntPath, bool mapped);
long liveFileObjects();
// The n-th write that reaches the file system from now on fails (1 = the next); 0 = none.
void failFsWrite(uint32_t n);
// Called as each directory query reaches the file system (null: none).
void onDirectoryQuery(std::function<void()> hook);

struct JournalEntry {
    std::string op;  // create, read, write, seteof, setinfo, query, dir, close
    std::wstring path;
    uint64_t offset;
    uint32_t length;
};
const std::vector<JournalEntry>& journal();
void clearJournal();

}  // namespace kfake
