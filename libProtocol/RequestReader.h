#pragma once

#include "JsonTextStream.h"

#include <google/protobuf/stubs/status.h>
#include <rapidjson/reader.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace google {
namespace protobuf {
class FieldDescriptor;
class Message;
} // namespace protobuf
} // namespace google

class JsonScalar;
class MessageFields;

// Reads a request text straight into a message, in one pass: RapidJSON's SAX reader hands over the
// tokens (strict RFC 8259, UTF-8 checked, nesting held on the heap), and the message's descriptors
// say what each member is. Nothing of the text is kept beyond the member being read.
//
// The form it reads is WireForm's (WireForm.h). Where a text names several members of one oneof,
// each is read in turn, so a fault in a member that a later one replaces still fails the text;
// a member of another kind replaces the member read before, and the same member again merges
// into it, as in the binary encoding.
class RequestReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RequestReader>
{
public:
    using Status = google::protobuf::util::Status;

    explicit RequestReader(google::protobuf::Message* message);
    ~RequestReader();

    // The message is cleared first; after an error it holds part of the text. A text known to be
    // UTF-8 need not have its encoding checked again (checkUtf8 false); any other must.
    Status read(const char* text, size_t size, bool checkUtf8 = true);

    // RapidJSON's events.
    bool Null();
    bool Bool(bool value);
    bool RawNumber(const Ch* text, rapidjson::SizeType length, bool copy);
    bool String(const Ch* text, rapidjson::SizeType length, bool copy);
    bool StartObject();
    bool Key(const Ch* text, rapidjson::SizeType length, bool copy);
    bool EndObject(rapidjson::SizeType memberCount);
    bool StartArray();
    bool EndArray(rapidjson::SizeType elementCount);

private:
    // One object of the text being read into the message: a message, or the entries of a map.
    struct Frame
    {
        google::protobuf::Message* message = nullptr; // a map's: the staging message
        const google::protobuf::FieldDescriptor* field = nullptr; // null for the text itself
        const MessageFields* fields = nullptr;
        // A map's entries go through reflection, which sees a map as a list of entries; a
        // merge turns the list back into a map when the object ends, so that a key given again
        // in a later object replaces the value, as in the binary encoding. Into an empty map the
        // entries go straight; into one that has entries already, through a staging message of
        // the owner's type.
        google::protobuf::Message* mapOwner = nullptr;
        std::unique_ptr<google::protobuf::Message> staging;
        std::unordered_set<std::string_view> keys; // views of the entries' keys

        int entries = 0;

        bool isMap() const { return mapOwner != nullptr; }
    };

    // Where the value that follows a member name goes.
    enum class Target { None, Field, MapValue, Ignored };

    bool enterValue();
    bool readScalar(const JsonScalar& scalar);
    bool setField(const JsonScalar& scalar);
    bool addMapEntry(const JsonScalar* value);
    bool enterMessage();
    bool checkCharacters(std::string_view text);

    bool fail(const std::string& message);
    bool invalidValue(const std::string& path, const std::string& value,
                      const google::protobuf::FieldDescriptor* field);
    bool unsupported(const google::protobuf::FieldDescriptor* field);
    static std::string located(const std::string& path);
    std::string path() const;
    std::string fieldPath(const google::protobuf::FieldDescriptor* field) const;
    std::string mapValuePath() const;

    google::protobuf::Message* m_root;
    JsonTextStream* m_stream = nullptr;
    std::vector<Frame> m_frames;
    Target m_target = Target::None;
    const google::protobuf::FieldDescriptor* m_field = nullptr;
    std::string m_mapKey;
    int m_depth = 0;       // objects and arrays open
    int m_objectDepth = 0; // objects open
    int m_skipDepth = 0;   // objects and arrays open inside a value that is ignored
    Status m_error;
};
