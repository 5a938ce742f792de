// URL kinds, parsing, the canonical form every URL of the engine takes, redirects and the
// file name of a URL.
#pragma once

#include <string>

namespace p2s {

enum UrlKindValue { kUrlOther = 0, kUrlHttp = 1, kUrlFtp = 2, kUrlMms = 3, kUrlRtsp = 4, kUrlShareLink = 5 };

struct UrlParts {
    int kind = 0;
    std::string host;
    int port = 0;
    std::string path;
    std::string directoryUrl;
    std::string rootUrl;
    std::string user;
    std::string password;
};

int UrlKind(const std::string& url);
int ParseUrl(std::string url, UrlParts* parts);
void NormalizeUrl(std::string* url);
std::string ResolveUrl(const std::string& base, const std::string& location);
std::string FileNameFromUrl(const std::string& url);
// The form of a URL for logs and reports: its user information as "user:******@".
std::string DisplayUrl(const std::string& url);

}  // namespace p2s
