/*
 * Computes MD5 and SHA-1 over data fed in pieces. Update counts the bits and hands the bytes to
 * wldigest with a callback into the derived class's Block. Final pads, writes the digest and calls
 * Init, so the same object can start a new message at once.
 */
#include "p2s_digest.h"

#include "wl_digest.h"

namespace p2s {

void BlockDigest::Update(const void* data, size_t length) {
    bits_ += static_cast<uint64_t>(length) * 8;
    used_ = wldigest::FeedBlocks([](void* self, const unsigned char* p) { static_cast<BlockDigest*>(self)->Block(p); },
                                 this, buffer_, used_, data, length);
}

void BlockDigest::Pad(bool bigEndianLength) {
    // Padding bypasses Update, so bits_ counts message bits alone.
    wldigest::PadBlocks([](void* self, const unsigned char* p) { static_cast<BlockDigest*>(self)->Block(p); }, this,
                        buffer_, used_, bits_, bigEndianLength);
    used_ = 0;
}

void Md5::Init() {
    wldigest::Md5Start(state_);
    bits_ = 0;
    used_ = 0;
}

void Md5::Block(const unsigned char* p) { wldigest::Md5Block(state_, p); }

void Md5::Final(unsigned char digest[16]) {
    // MD5 stores the bit count low byte first; SHA-1 stores it high byte first.
    Pad(false);
    wldigest::Md5Output(state_, digest);
    Init();
}

void Sha1::Init() {
    wldigest::Sha1Start(state_);
    bits_ = 0;
    used_ = 0;
}

void Sha1::Block(const unsigned char* p) { wldigest::Sha1Block(state_, p); }

void Sha1::Final(unsigned char digest[20]) {
    Pad(true);
    wldigest::Sha1Output(state_, digest);
    Init();
}

void Md5Buffer(const void* data, size_t length, unsigned char digest[16]) {
    Md5 md5;
    md5.Update(data, length);
    md5.Final(digest);
}

void Md5Text(size_t length, const char* text, bool upperCase, unsigned char digest[16]) {
    Md5 md5;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (upperCase && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // Feeding single bytes gives the same digest as one call and leaves the caller's text
        // unchanged.
        md5.Update(&c, 1);
    }
    md5.Final(digest);
}

void Sha1Buffer(const void* data, size_t length, unsigned char digest[20]) {
    Sha1 sha1;
    sha1.Update(data, length);
    sha1.Final(digest);
}

}  // namespace p2s
