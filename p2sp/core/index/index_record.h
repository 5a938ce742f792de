// The task side of the index-server protocol: a file's index record, the query that fills
// it, the hashing that computes part hashes and ids from the file itself, the process-wide
// report queue with its "p2s_report" thread, and the content id of a file.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace p2s {

// A file's index information: what the index server or the caller told of the file, or what
// hashing found.
struct FileIndexRecord {
    struct Reported {
        std::string referrer;
        uint64_t bytes = 0;
        int kind = 0;  // 0 worked, 1 nothing fetched, 2 the file changed, 99 failed
    };
    uint64_t size = 0;
    int64_t tValue = 0;
    std::map<std::string, std::string> mirrors;  // URL to referrer
    std::map<std::string, Reported> reported;
    std::string sampleId;
    std::vector<unsigned char> partHashes;
    int hashLength = 0;
    uint64_t partSize = 0;
    std::string fileId;  // 32 upper-case hexadecimal digits, or empty
    int kind = 4;        // 4: file information; 0 switches the index-server search off
    int status = 0;      // the client status of the last query
    // Sizes, maps, texts, part hashes, hash length and part size; kind and status stay.
    void Clear() {
        const int k = kind, s = status;
        *this = FileIndexRecord();
        kind = k;
        status = s;
    }
};

uint32_t PartSize(uint64_t size);
// Hashes the file part by part; parts whose flag is set in knownFlags (when it has one entry
// a part) take their hash from knownHashes. 1 when every part was hashed.
int ComputePartHashes(HANDLE stop, float* progress, const std::wstring& path, uint64_t size, std::string* sampleId,
                      std::vector<unsigned char>* partHashes, std::string* fileId,
                      const std::vector<unsigned char>* knownFlags, const std::vector<unsigned char>* knownHashes);
int IndexFromFile(FileIndexRecord& record, int kind, const std::wstring& path, const FileIndexRecord* related,
                  const std::vector<unsigned char>* relatedFlags, float* progress, HANDLE stop);
int QueryIndexServer(const std::string& url, HANDLE stop, SOCKET* socket, int kind, FileIndexRecord& record);
int QueueReport(const FileIndexRecord& record);
int CommitReport(const FileIndexRecord& record);
void StartReportThread();
// Sends what is queued for up to kQuitReportMs, then ends the thread.
constexpr DWORD kQuitReportMs = 5000;
void StopReportThread();
size_t ReportQueueCount();
int ComputeContentId(const wchar_t* path, unsigned char id[20]);
int Md5Of(const void* data, size_t length, unsigned char digest[16]);

// Whether a mirror the index server names may become a source: http or ftp, and no control
// character anywhere in it.
bool UsableMirrorUrl(const std::string& url);
bool HasControlCharacter(const std::string& text);

}  // namespace p2s
