#include "ftp_client.h"

#include "source_record.h"

namespace p2s {

void RunFtpSource(SourceRecord& s) { s.state = kSourceStop; }

}  // namespace p2s
