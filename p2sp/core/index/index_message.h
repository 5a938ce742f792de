// The messages of the index-server exchange: a 44-byte header, then a body whose check value
// sits in the header and which travels scrambled (index_wire.h). Requests: url2finfo (1),
// fid2finfo (2) and finfo (3); the answer is a result code and, for 1, a FileInfo list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serial_field.h"

namespace p2s {

// One source of a file. The client fills I, R, S and U; the others it only carries.
struct URL {
    serial::Field<uint64_t> B;
    serial::Field<std::string> I;
    serial::Field<uint64_t> J;
    serial::Field<uint32_t> K;
    serial::Field<std::string> L, N, R;
    serial::Field<uint32_t> S;
    serial::Field<serial::Bytes> U;
    void BindFields(serial::FieldList& list);
    // Same source: equal U bytes or equal I texts.
    bool SameSource(const URL& other) const;
};

struct FileInfo {
    serial::FieldVector<URL> C;
    serial::Field<serial::Bytes> F, H;
    serial::Field<uint64_t> T, Z;
    void BindFields(serial::FieldList& list);
};

}  // namespace p2s

namespace Comm {

constexpr uint32_t kHeaderSize = 44;
constexpr uint32_t kMaxBody = 1048576;
extern const uint8_t kMagic[4];

class BaseCommandValue {
public:
    virtual ~BaseCommandValue() = default;
    virtual uint32_t EncodedSize() const = 0;
    virtual uint32_t Encode(uint8_t* out, uint32_t room) const = 0;
    virtual uint32_t Decode(const uint8_t* data, uint32_t length) = 0;
};

class BaseCommand {
public:
    virtual ~BaseCommand() = default;
    // 44 when the header and the check value are good; the body in the caller's bytes is
    // then plain (it is unscrambled in place). 0 otherwise.
    virtual uint32_t Decode(uint8_t* data, uint32_t length);
    const uint8_t* buffer() const { return buffer_.data(); }
    uint32_t length() const { return static_cast<uint32_t>(buffer_.size()); }
    uint32_t bodyLength() const { return bodyLength_.value; }
    uint32_t address() const { return address_.value; }

protected:
    // Lays out header + kind + value, then checks and scrambles the body.
    void Build(uint8_t kind, const BaseCommandValue& value);
    std::vector<uint8_t> buffer_;
    uint8_t magic_[4] = {};
    serial::Field<uint32_t> address_, bodyLength_;
    uint8_t reserved_[28] = {};
};

}  // namespace Comm

namespace p2s {

class P2SGetValue : public Comm::BaseCommandValue {
public:
    uint32_t EncodedSize() const override;
    uint32_t Encode(uint8_t* out, uint32_t room) const override;
    uint32_t Decode(const uint8_t* data, uint32_t length) override;
    serial::Field<uint8_t> idType;
    serial::Field<serial::Bytes> id;
    serial::Field<uint64_t> size;
    serial::Field<uint8_t> reserved;
};

class P2SSetValue : public Comm::BaseCommandValue {
public:
    uint32_t EncodedSize() const override;
    uint32_t Encode(uint8_t* out, uint32_t room) const override;
    uint32_t Decode(const uint8_t* data, uint32_t length) override;
    serial::Field<uint8_t> zero;
    FileInfo info;
};

enum { kKindUrl2Finfo = 1, kKindFid2Finfo = 2, kKindFinfo = 3 };

class P2SCommand : public Comm::BaseCommand {
public:
    void SetQueryByUrl(const std::string& url);
    void SetQueryByFileId(const std::string& fileIdText, uint64_t size);
    void SetCommit(const FileInfo& info);
    // The receiving side of a request: the whole length when read, else 0 (no value).
    uint32_t Decode(uint8_t* data, uint32_t length) override;
    uint8_t kind() const { return kind_.value; }
    Comm::BaseCommandValue* value() const { return value_.get(); }

private:
    serial::Field<uint8_t> kind_;
    std::unique_ptr<Comm::BaseCommandValue> value_;
};

enum { kAnswerFound = 1, kAnswerNoRecord = 2 };

// The server's answer. Parse unscrambles the body in the caller's bytes.
class P2SAnswer {
public:
    uint32_t Parse(uint8_t* data, uint32_t length, FileInfo* info);
    uint32_t result = 0;
};

// Builds an answer message (the server's side; tests use it).
std::vector<uint8_t> BuildAnswer(uint32_t result, const FileInfo* info);
std::vector<uint8_t> BuildAnswer(uint32_t result, const serial::FieldList& list);

}  // namespace p2s
