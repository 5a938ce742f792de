// Named counters that the stages set or add to during a run, written at the end of the run as
// one encoded report file for the maker's client. Every operation does nothing until the
// session made the object. Not locked: one worker thread at a time.
#pragma once

#include <map>
#include <string>

#include "zel/settings_text.h"

namespace ZELUP {
namespace RunStatistics {

struct Row {
    const wchar_t* name;
    const wchar_t* reportKey;
};
// The statistics in report order.
const Row* Table(size_t* count);

void Create();
void Destroy();
bool Exists();
void Set(const wchar_t* name, int value);
void Add(const wchar_t* name, int delta);
int Get(const wchar_t* name);

// What the report reads of the run besides the counters.
struct RunFacts {
    std::wstring commonDataFolder;  // the environment's, with its trailing backslash
    std::wstring backupFolder;      // the engine's "backup\" folder, with its trailing backslash
    std::wstring outsideText;       // the version-check component's report text, or empty
};

// The plain report text (before encoding).
std::wstring ReportText(const RunFacts& facts);
// Writes the report file into the "QCLT" folder; 0 (and nothing written) without that folder.
int SendRunStatistics(const RunFacts& facts, std::wstring* writtenPath = nullptr);

}  // namespace RunStatistics
}  // namespace ZELUP
