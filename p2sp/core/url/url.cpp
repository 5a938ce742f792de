/*
 * Turns URLs into one canonical form and takes them apart. NormalizeUrl does the main work: it
 * unwraps wrapped links, passes the text through ConvertShareLink, then either keeps a share link
 * or has ParseUrl split the URL and joins the parts again. ResolveUrl builds an absolute URL from
 * a redirect and sends it through the same steps. The functions share no state, so they can be
 * called in whatever order suits the caller.
 */
#include "url.h"

#include "share_link.h"
#include "url_text.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace p2s {
namespace {

// The payload of a wrapped link, right after "://", Base64-decoded.
std::string DecodeWrapped(std::string text, size_t separator) {
    // "/" belongs to the Base64 alphabet, so a closing slash left in place would be decoded as
    // data.
    if (!text.empty() && text.back() == '/') text.pop_back();
    if (!text.empty() && text.back() == '\\') text.pop_back();
    const std::string payload = separator + 3 <= text.size() ? text.substr(separator + 3) : std::string();
    std::vector<unsigned char> out(16384 + 1, 0);
    size_t n = 16384;
    Base64Decode(payload.data(), payload.size(), out.data(), &n);
    // The decoder may report more than the room it was given; the clamp keeps strnlen inside the
    // buffer. A zero byte in the decoded data ends the text early.
    if (n > 16384) n = 16384;
    const char* p = reinterpret_cast<const char*>(out.data());
    return std::string(p, strnlen(p, n));
}

}  // namespace

int UrlKind(const std::string& url) {
    if (StartsWithNoCase(url, "http://")) return kUrlHttp;
    if (StartsWithNoCase(url, "ftp://")) return kUrlFtp;
    if (StartsWithNoCase(url, "mms://") || StartsWithNoCase(url, "mmst://")) return kUrlMms;
    if (StartsWithNoCase(url, "rtsp://")) return kUrlRtsp;
    if (StartsWithNoCase(url, "vopxp://")) return kUrlShareLink;
    return kUrlOther;
}

int ParseUrl(std::string url, UrlParts* parts) {
    for (char& c : url)
        if (c == '\\') c = '/';
    *parts = UrlParts();
    const size_t sep = url.find("://");
    if (sep == std::string::npos) return 0;
    std::string scheme = url.substr(0, sep + 3);
    ToLowerText(&scheme);
    if (scheme == "http://") {
        parts->kind = kUrlHttp;
        parts->port = 80;
    } else if (scheme == "ftp://") {
        parts->kind = kUrlFtp;
        parts->port = 21;
    }
    std::string rest = url.substr(sep + 3);
    const size_t at = rest.find('@');
    if (at != std::string::npos && rest.substr(0, at).find('/') == std::string::npos) {
        const std::string info = rest.substr(0, at);
        const size_t colon = info.find(':');
        parts->user = info.substr(0, colon);
        if (colon != std::string::npos) parts->password = info.substr(colon + 1);
        rest = rest.substr(at + 1);
    }
    if (rest.find('/') == std::string::npos) {
        url += "/";
        rest += "/";
    }
    const size_t slash = rest.find('/');
    std::string hostPort = rest.substr(0, slash);
    parts->path = rest.substr(slash);
    const size_t colon = hostPort.find(':');
    if (colon != std::string::npos) {
        const std::string port = hostPort.substr(colon + 1);
        if (!port.empty()) parts->port = atoi(port.c_str());
        hostPort.resize(colon);
    }
    ToLowerText(&hostPort);
    parts->host = hostPort;
    const std::string rawPath = parts->path;
    if (parts->path.compare(0, 2, "//") == 0) parts->path.erase(0, 1);
    std::string dir = url;
    const size_t question = dir.find('?');
    // The query goes first, or a slash inside it would be taken for the end of the directory.
    if (question != std::string::npos && question >= 2) dir.resize(question);
    const size_t last = dir.find_last_of('/');
    parts->directoryUrl = last == std::string::npos ? dir : dir.substr(0, last + 1);
    const size_t pathAt = url.find(rawPath, sep + 3);
    parts->rootUrl = pathAt == std::string::npos ? url : url.substr(0, pathAt + 1);
    return 1;
}

void NormalizeUrl(std::string* url) {
    std::string text = *url;
    if (text.empty()) return;
    size_t sep = text.find("://");
    if (sep == std::string::npos || sep == 0) {
        text = "vodpxp://" + text;
        sep = text.find("://");
    }
    const std::string scheme = text.substr(0, sep + 1);
    if (StartsWithNoCase(scheme, "thunder:")) {
        text = DecodeWrapped(text, sep);
        Utf8ToOem(&text);
        text = text.size() > 2 ? text.substr(2) : std::string();
        if (text.size() > 10) {
            text.resize(text.size() - 2);
            if (text.size() >= 2 && text.compare(text.size() - 2, 2, "ZZ") == 0) text.resize(text.size() - 2);
        }
    } else if (StartsWithNoCase(scheme, "qqdl:")) {
        text = DecodeWrapped(text, sep);
    }
    TrimText(&text);
    ReplaceAll(&text, " ", "%20");
    for (char& c : text)
        if (c == '\\') c = '/';
    text = ConvertShareLink(text);
    TrimText(&text);
    if (UrlKind(text) == kUrlShareLink) {
        const size_t end = text.find("|/");
        // Whatever follows the first "|/" is dropped, and the link is stored without the escaping
        // other URLs get.
        if (end != std::string::npos) text.resize(end + 2);
        for (char& c : text)
            if (c == ' ') c = '+';
        *url = text;
        return;
    }
    UrlParts parts;
    ParseUrl(text, &parts);
    if (parts.kind == kUrlHttp || parts.kind == kUrlFtp) {
        const char* prefix = parts.kind == kUrlHttp ? "http://" : "ftp://";
        std::string user;
        if (!parts.user.empty()) user = parts.user + ":" + parts.password + "@";
        std::string port;
        if (parts.port != (parts.kind == kUrlHttp ? 80 : 21)) port = ":" + std::to_string(parts.port);
        text = prefix + user + parts.host + port + EscapeUtf8(parts.path);
        if (text == "http:///") text = "http://";
    } else {
        text = EscapeUtf8(text);
    }
    *url = text;
}

std::string ResolveUrl(const std::string& base, const std::string& location) {
    const size_t sep = location.find("://");
    std::string result;
    if (sep != std::string::npos && sep >= 1 && sep <= 11) {
        result = location;
    } else {
        UrlParts parts;
        ParseUrl(base, &parts);
        if (!location.empty() && (location[0] == '/' || location[0] == '\\'))
            result = parts.rootUrl + location.substr(1);
        else
            result = parts.directoryUrl + location;
    }
    NormalizeUrl(&result);
    return result;
}

std::string FileNameFromUrl(const std::string& url) {
    std::string name;
    if (UrlKind(url) == kUrlShareLink) {
        ShareLinkInfo info;
        ParseShareLink(url, &info);
        name = info.fileName;
    } else {
        std::string t = url.substr(0, url.find('?'));
        t = t.substr(0, t.find('#'));
        size_t cut = t.find_last_of('/');
        if (cut == std::string::npos) cut = t.find_last_of('\\');
        name = cut == std::string::npos ? t : t.substr(cut + 1);
        name = UnescapeAuto(name);
        for (char& c : name)
            if (c == '+') c = ' ';
        // Must follow the unescaping: "%2F" has become "/" by now and is replaced here.
        SanitizeFileName(&name);
    }
    if (name.empty()) name = "index.html";
    return name;
}

std::string DisplayUrl(const std::string& url) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos) return url;
    const size_t start = sep + 3;
    const size_t slash = url.find_first_of("/\\", start);
    const size_t at = url.find('@', start);
    if (at == std::string::npos || (slash != std::string::npos && at > slash)) return url;
    const std::string info = url.substr(start, at - start);
    return url.substr(0, start) + info.substr(0, info.find(':')) + ":******" + url.substr(at);
}

}  // namespace p2s
