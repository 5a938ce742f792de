// The typed fields of the index-server protocol: scalars, byte strings, texts, named field
// lists and vectors of records, each with its byte layout. 32-bit scalars and every count are
// big-endian; 64-bit scalars and the length words of byte strings and texts little-endian.
// Decoders treat their input as hostile: every count and length is checked against the bytes
// left in 64-bit arithmetic before anything is read. Fields belong to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace serial {

class BaseField {
public:
    BaseField() = default;
    BaseField(const BaseField& other) : refs_(other.refs_) {}
    BaseField& operator=(const BaseField&) = default;
    virtual ~BaseField() = default;
    // True only for fields a decoder made and the list holding them owns.
    virtual bool IsDynamic() const { return false; }
    virtual void AddRef() { ++refs_; }
    // Does not delete: the holder deletes a dynamic field whose count reached 0.
    virtual int32_t Release() { return --refs_; }
    virtual uint8_t TypeCode() const = 0;
    virtual uint32_t EncodedSize() const = 0;
    // Bytes written, 0 when the room is too small.
    virtual uint32_t Encode(uint8_t* out, uint32_t room) const = 0;
    // Bytes consumed, 0 on failure.
    virtual uint32_t Decode(const uint8_t* data, uint32_t length) = 0;

private:
    int32_t refs_ = 0;
};

// An owned byte buffer. Assigning an empty one leaves the target unchanged.
class Bytes {
public:
    Bytes() = default;
    Bytes(const void* data, size_t length) { Set(data, length); }
    Bytes& operator=(const Bytes& other) {
        if (!other.empty()) bytes_ = other.bytes_;
        return *this;
    }
    Bytes& operator=(const std::string& text) {
        if (!text.empty()) bytes_.assign(text.begin(), text.end());
        return *this;
    }
    Bytes(const Bytes&) = default;
    void Set(const void* data, size_t length) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        bytes_.assign(p, p + length);
    }
    void Reset() { bytes_.clear(); }
    const uint8_t* data() const { return bytes_.data(); }
    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
    bool empty() const { return bytes_.empty(); }
    bool operator==(const Bytes& other) const { return bytes_ == other.bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// The byte layout of each value type.
template <class T>
struct ByteConvert;

template <>
struct ByteConvert<uint8_t> {
    static uint32_t Size(uint8_t) { return 1; }
    static void Put(uint8_t v, uint8_t* out) { out[0] = v; }
    static uint32_t Take(const uint8_t* in, uint32_t n, uint8_t* v);
};
template <>
struct ByteConvert<uint32_t> {
    static uint32_t Size(uint32_t) { return 4; }
    static void Put(uint32_t v, uint8_t* out);
    static uint32_t Take(const uint8_t* in, uint32_t n, uint32_t* v);
};
template <>
struct ByteConvert<uint64_t> {
    static uint32_t Size(uint64_t) { return 8; }
    static void Put(uint64_t v, uint8_t* out);
    static uint32_t Take(const uint8_t* in, uint32_t n, uint64_t* v);
};
template <>
struct ByteConvert<Bytes> {
    static uint32_t Size(const Bytes& v) { return 4 + v.size(); }
    static void Put(const Bytes& v, uint8_t* out);
    static uint32_t Take(const uint8_t* in, uint32_t n, Bytes* v);
};
template <>
struct ByteConvert<std::string> {
    static uint32_t Size(const std::string& v) { return 4 + static_cast<uint32_t>(v.size()); }
    static void Put(const std::string& v, uint8_t* out);
    static uint32_t Take(const uint8_t* in, uint32_t n, std::string* v);
};

// One value of type T; type code 2 for every T.
template <class T>
class Field : public BaseField {
public:
    Field() : value() {}
    explicit Field(const T& v) : value(v) {}
    uint8_t TypeCode() const override { return 2; }
    uint32_t EncodedSize() const override { return ByteConvert<T>::Size(value); }
    uint32_t Encode(uint8_t* out, uint32_t room) const override {
        const uint32_t size = EncodedSize();
        if (!out || room < size) return 0;
        ByteConvert<T>::Put(value, out);
        return size;
    }
    uint32_t Decode(const uint8_t* data, uint32_t length) override {
        if (!data) return 0;
        return ByteConvert<T>::Take(data, length, &value);
    }
    T value;
};

// A field of a type the receiver did not declare: its wire type code and raw bytes.
class UnknownField : public BaseField {
public:
    UnknownField() = default;
    // A copy of any field in its encoded form.
    explicit UnknownField(const BaseField& field);
    bool IsDynamic() const override { return true; }
    uint8_t TypeCode() const override { return type_; }
    virtual void SetTypeCode(uint8_t code) { type_ = code; }
    uint32_t EncodedSize() const override { return static_cast<uint32_t>(bytes_.size()); }
    uint32_t Encode(uint8_t* out, uint32_t room) const override;
    uint32_t Decode(const uint8_t* data, uint32_t length) override;
    const std::vector<uint8_t>& raw() const { return bytes_; }

private:
    uint8_t type_ = 2;
    std::vector<uint8_t> bytes_;
};

// Named fields in bytewise name order. Bound fields belong to their record and are never
// deleted here; decoded fields the list did not declare are kept as UnknownFields it owns.
class FieldList : public BaseField {
public:
    FieldList() = default;
    FieldList(const FieldList&) = delete;
    FieldList& operator=(const FieldList&) = delete;
    ~FieldList() override { Clear(); }
    uint8_t TypeCode() const override { return 4; }
    uint32_t EncodedSize() const override;
    uint32_t Encode(uint8_t* out, uint32_t room) const override;
    uint32_t Decode(const uint8_t* data, uint32_t length) override;
    void Bind(const std::string& name, BaseField* field);
    void Clear();
    size_t count() const { return entries_.size(); }
    // The entry of a name, or null.
    BaseField* Find(const std::string& name) const;
    const std::map<std::string, BaseField*>& entries() const { return entries_; }

private:
    void Drop(BaseField* field);
    std::map<std::string, BaseField*> entries_;  // std::string orders bytewise, shorter first
};

// A vector of records; each element travels as the list its BindFields fills.
template <class T>
class FieldVector : public BaseField {
public:
    uint8_t TypeCode() const override { return 8; }
    uint32_t EncodedSize() const override {
        uint64_t total = 4 + 4ull * items.size();
        for (const T& item : items) total += ElementSize(item);
        return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
    }
    uint32_t Encode(uint8_t* out, uint32_t room) const override {
        const uint32_t size = EncodedSize();
        if (!out || room < size || size == 0xFFFFFFFFu) return 0;
        ByteConvert<uint32_t>::Put(static_cast<uint32_t>(items.size()), out);
        uint32_t at = 4;
        for (const T& item : items) {
            ByteConvert<uint32_t>::Put(ElementSize(item), out + at);
            at += 4;
        }
        for (const T& item : items) {
            FieldList list;
            const_cast<T&>(item).BindFields(list);
            at += list.Encode(out + at, room - at);
        }
        return at;
    }
    uint32_t Decode(const uint8_t* data, uint32_t length) override {
        uint32_t m = 0;
        if (!data || ByteConvert<uint32_t>::Take(data, length, &m) != 4) return 0;
        const uint64_t directory = 4 + 4ull * m;
        if (length < directory) return 0;
        uint64_t at = directory;
        for (uint32_t k = 0; k < m; ++k) {
            uint32_t size = 0;
            ByteConvert<uint32_t>::Take(data + 4 + 4ull * k, 4, &size);
            if (at + size > length) return 0;
            T item;
            FieldList list;
            item.BindFields(list);
            const uint32_t used = list.Decode(data + at, size);
            list.Clear();
            if (used == 0) return 0;
            items.push_back(item);
            at += size;
        }
        return static_cast<uint32_t>(at);
    }
    std::vector<T> items;

private:
    static uint32_t ElementSize(const T& item) {
        FieldList list;
        const_cast<T&>(item).BindFields(list);
        return list.EncodedSize();
    }
};

}  // namespace serial
