// The FTP source client comes with the FTP part of the engine; until then an ftp source
// stops at once.
#pragma once

namespace p2s {
struct SourceRecord;
void RunFtpSource(SourceRecord& s);
}  // namespace p2s
