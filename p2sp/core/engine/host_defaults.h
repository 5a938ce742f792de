// Built-in values of the hosts and texts left to us. Section [p2s] of p2sp.ini in the host
// program's folder replaces any of them (keys in brackets).
#pragma once

namespace p2s {

constexpr const char* kDefaultIndexHost = "index.swarmget.invalid";           // [IndexHost], "host" or "host:port" (80)
constexpr const char* kDefaultAreaLookupHost = "area.swarmget.invalid";       // [AreaLookupHost]
constexpr const char* kDefaultCarrierGateway = "10.0.0.200";                  // [CarrierGateway], port 80
constexpr const char* kDefaultReferrerSitePath = "downloads.swarmget.invalid/soft/";  // [ReferrerSitePath]
constexpr const char* kDefaultReferrerPage = "http://downloads.swarmget.invalid/";    // [ReferrerPage]
constexpr const char* kDefaultFtpPassword = "swarmget@swarmget.invalid";      // [FtpPassword]

}  // namespace p2s
