/*
 * Runs one blocking download and hands back its return value with the result code, so that a test
 * can check both.
 */
#pragma once

#include <string>

#include "dl_test_support.h"
#include "multi_download.h"

namespace dltest {

struct Outcome {
    // Both start at -1, so a result that Download never wrote does not pass for success.
    int ok = -1;
    LONG result = -1;
};

inline Outcome RunDownload(const std::wstring& url, const std::wstring& target, LONG connections,
                           RecordingCallBack* cb = nullptr, zeldl::KMultiTaskDownload* with = nullptr) {
    zeldl::KMultiTaskDownload own;
    zeldl::KMultiTaskDownload& d = with ? *with : own;
    d.SetConnectionCount(connections);
    if (cb) d.SetCallBack(cb, cb->expectCookie);
    Outcome o;
    o.ok = d.Download(url.c_str(), target.c_str(), &o.result);
    return o;
}

inline std::wstring Url(int port, const std::string& path) {
    return Widen("http://127.0.0.1:" + std::to_string(port) + path);
}

}  // namespace dltest
