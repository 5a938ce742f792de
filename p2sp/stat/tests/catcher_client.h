// The test side of tests/servers/stat_catcher.py, shared by the statistics library's tests
// and the engine front's end-to-end tests: its control port, its journal of decoded
// datagrams and the number fields of a journal line.
#pragma once

#include <string>
#include <vector>

namespace catcher {

// One request line to the catcher's control port; its answer line ("" when unreachable).
std::string Call(const std::string& line);
// Every datagram the catcher decoded so far, one JSON line each.
std::vector<std::string> Journal();
// The number after "\"name\": " in a journal line, or -1.
long long Field(const std::string& line, const std::string& name);

}  // namespace catcher
