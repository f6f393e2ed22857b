/*
 * Builds and caches, per message type, the lookup tables that reading and writing share, and
 * decides which field types the wire form takes. The first call of of() for a type builds its
 * tables from the descriptor, and later calls return the same object. Support is not checked while
 * building, so callers ask isSupported() for a field themselves.
 */
#include "MessageFields.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

namespace {

bool isScalarSupported(const FieldDescriptor* field)
{
    switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_BOOL:
    case FieldDescriptor::CPPTYPE_ENUM:
        return true;
    case FieldDescriptor::CPPTYPE_STRING:
        // Bytes fields share this C++ type with strings, so the declared type has to tell them
        // apart.
        return field->type() == FieldDescriptor::TYPE_STRING;
    default:
        return false;
    }
}

} // namespace

const MessageFields& MessageFields::of(const Descriptor* type)
{
    static std::mutex mutex;
    static std::unordered_map<const Descriptor*, std::unique_ptr<const MessageFields>> known;

    // Held while the tables are built too, so two threads asking for a new type cannot both build
    // it. The returned reference outlives the lock: the object sits behind a unique_ptr, which a
    // rehash of the map does not move, and is const.
    const std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<const MessageFields>& fields = known[type];
    if (!fields)
        fields.reset(new MessageFields(type));
    return *fields;
}

MessageFields::MessageFields(const Descriptor* type)
{
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        m_jsonNames.emplace_back(field->json_name(), field);
        m_schemaNames.emplace_back(field->name(), field);
        m_byNumber.push_back(field);
    }
    std::sort(m_byNumber.begin(), m_byNumber.end(),
              [](const FieldDescriptor* a, const FieldDescriptor* b) { return a->number() < b->number(); });
}

const FieldDescriptor* MessageFields::find(std::string_view name) const
{
    // The JSON names of all fields are tried before any schema name, so one field's JSON name wins
    // over an equal schema name of another. For a field foo_bar, "fooBar" matches in the first
    // pass and "foo_bar" in the second.
    for (const Names* names : {&m_jsonNames, &m_schemaNames}) {
        for (const auto& entry : *names) {
            if (entry.first == name)
                return entry.second;
        }
    }
    return nullptr;
}

bool MessageFields::isSupported(const FieldDescriptor* field)
{
    // Must come before the test for repeated fields, since a map counts as repeated as well.
    if (field->is_map()) {
        const FieldDescriptor* key = field->message_type()->map_key();
        const FieldDescriptor* value = field->message_type()->map_value();
        return key->type() == FieldDescriptor::TYPE_STRING && isScalarSupported(value);
    }
    if (field->is_repeated())
        return false;
    // rfind from position 0 can match only at the start, so this tests for the prefix without
    // searching the whole path.
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
        return field->message_type()->file()->name().rfind("google/protobuf/", 0) != 0;
    return isScalarSupported(field);
}
