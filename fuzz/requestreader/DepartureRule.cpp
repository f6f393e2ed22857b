/*
 * Computes the status and message expected for a JSON text by rewriting the text and letting
 * protobuf's JSON parser read the result. The rewriting walks the parsed tree beside the message
 * descriptor: it drops members without a field, respells enum names and leaves at most one member
 * per oneof. Oneof members that lost to a later one are collected as texts of their own, and each
 * must parse before the rewritten text is read. A text that is not JSON, or whose root is not an
 * object, skips the rewriting.
 */
#include "DepartureRule.h"

#include "StrictJson.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <map>
#include <string>
#include <vector>

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::OneofDescriptor;

namespace {

// A text with its departures undone, and the members it replaced in oneofs, each as a text of its
// own from the top.
class Rewriting
{
public:
    std::string object(const JsonNode& node, const Descriptor* type, const std::vector<std::string>& path);

    const std::vector<std::string>& replaced() const { return m_replaced; }

private:
    // Points into the tree being walked, or into the merged member of lastOfOneof(), which must
    // outlive it.
    struct Occurrence
    {
        const JsonNode::Member* member;
        const FieldDescriptor* field;
    };

    std::string member(const JsonNode::Member& member, const FieldDescriptor* field, std::vector<std::string> path);
    std::string value(const JsonNode& node, const FieldDescriptor* field, const std::vector<std::string>& path);
    void lastOfOneof(const std::vector<Occurrence>& occurrences, const std::vector<std::string>& path,
                     std::vector<std::string>* members);
    void replace(const Occurrence& occurrence, const std::vector<std::string>& path);

    std::vector<std::string> m_replaced;
};

const FieldDescriptor* findField(const Descriptor* type, const std::string& name)
{
    // The whole type is searched by JSON name before any plain name is tried, so a field foo_bar
    // answers to fooBar and foo_bar, and a JSON name wins over another field's plain name.
    for (int i = 0; i < type->field_count(); ++i) {
        if (type->field(i)->json_name() == name)
            return type->field(i);
    }
    for (int i = 0; i < type->field_count(); ++i) {
        if (type->field(i)->name() == name)
            return type->field(i);
    }
    return nullptr;
}

// Any value as written, without the blanks.
std::string written(const JsonNode& node)
{
    switch (node.kind) {
    case JsonNode::Kind::Array: {
        std::string out = "[";
        for (const JsonNode& item : node.items)
            out += (out.size() > 1 ? "," : "") + written(item);
        return out + ']';
    }
    case JsonNode::Kind::Object: {
        std::string out = "{";
        for (const JsonNode::Member& member : node.members)
            out += (out.size() > 1 ? "," : "") + std::string(member.name.raw) + ':' + written(member.value);
        return out + '}';
    }
    default:
        return std::string(node.raw);
    }
}

std::string joined(const std::vector<std::string>& members)
{
    std::string out = "{";
    for (const std::string& member : members)
        out += (out.size() > 1 ? "," : "") + member;
    return out + '}';
}

// An object's text placed where the path leads from the top.
std::string atPath(const std::vector<std::string>& path, std::string text)
{
    // Wraps from the innermost name outwards: with the path "a", "b" the text {} becomes
    // {"a":{"b":{}}}. The names are raw and bring their own quotes.
    for (auto name = path.rbegin(); name != path.rend(); ++name)
        text = '{' + *name + ':' + text + '}';
    return text;
}

std::string Rewriting::object(const JsonNode& node, const Descriptor* type, const std::vector<std::string>& path)
{
    std::vector<std::string> members;
    std::map<const OneofDescriptor*, std::vector<Occurrence>> oneofs;
    for (const JsonNode::Member& m : node.members) {
        const FieldDescriptor* field = findField(type, m.name.text);
        if (!field)
            continue;
        // The synthetic oneof of a proto3 optional field does not count here; such a field is
        // written like an ordinary one.
        if (const OneofDescriptor* oneof = field->real_containing_oneof()) {
            // A null neither sets the oneof nor displaces an earlier member, and is left out of
            // the rewritten text.
            if (m.value.kind != JsonNode::Kind::Null)
                oneofs[oneof].push_back({&m, field});
            continue;
        }
        members.push_back(member(m, field, path));
    }
    for (const auto& [oneof, occurrences] : oneofs)
        lastOfOneof(occurrences, path, &members);
    return joined(members);
}

std::string Rewriting::member(const JsonNode::Member& member, const FieldDescriptor* field, std::vector<std::string> path)
{
    path.emplace_back(member.name.raw);
    return std::string(member.name.raw) + ':' + value(member.value, field, path);
}

std::string Rewriting::value(const JsonNode& node, const FieldDescriptor* field, const std::vector<std::string>& path)
{
    // Arrays and maps are not walked but go out as written, so an unknown member inside them stays
    // for the strict parser to refuse.
    if (!field->is_map() && field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE
        && node.kind == JsonNode::Kind::Object)
        return object(node, field->message_type(), path);
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM && node.kind == JsonNode::Kind::String
        && !field->enum_type()->FindValueByName(node.text)) {
        // The name in-use becomes IN_USE. Without a match the value stays as written, and the
        // parser judges it.
        std::string name = node.text;
        for (char& c : name)
            c = c == '-' ? '_' : (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        if (field->enum_type()->FindValueByName(name))
            return '"' + name + '"';
    }
    return written(node);
}

// The oneof's member is its last occurrence, merged with the occurrences of the same member
// right before it; every earlier occurrence is read on its own.
void Rewriting::lastOfOneof(const std::vector<Occurrence>& occurrences, const std::vector<std::string>& path,
                            std::vector<std::string>* members)
{
    const Occurrence& last = occurrences.back();
    // Finds where the closing run of one field begins: for a, b, b it is 1, so a is replaced and
    // the two b may merge; for a, b, a it is 2, and both earlier ones are replaced.
    size_t run = occurrences.size() - 1;
    while (run > 0 && occurrences[run - 1].field == last.field)
        --run;
    for (size_t i = 0; i < run; ++i)
        replace(occurrences[i], path);

    bool objects = last.field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !last.field->is_map();
    for (size_t i = run; i < occurrences.size(); ++i)
        objects = objects && occurrences[i].member->value.kind == JsonNode::Kind::Object;
    if (!objects) {
        // Only a message merges; whatever else stands before the last is read on its own.
        for (size_t i = run; i + 1 < occurrences.size(); ++i)
            replace(occurrences[i], path);
        members->push_back(member(*last.member, last.field, path));
        return;
    }
    // {"x":1} followed by {"y":2} becomes {"x":1,"y":2}. Joining before the walk lets a oneof
    // inside the message be settled across all these occurrences, in their order.
    JsonNode::Member merged{last.member->name, JsonNode()};
    merged.value.kind = JsonNode::Kind::Object;
    for (size_t i = run; i < occurrences.size(); ++i) {
        const auto& parts = occurrences[i].member->value.members;
        merged.value.members.insert(merged.value.members.end(), parts.begin(), parts.end());
    }
    members->push_back(member(merged, last.field, path));
}

void Rewriting::replace(const Occurrence& occurrence, const std::vector<std::string>& path)
{
    // member() adds the occurrence's own name, so the path stops at the object around it. Oneofs
    // nested in the occurrence are settled on the way and add their texts first.
    m_replaced.push_back(atPath(path, joined({member(*occurrence.member, occurrence.field, path)})));
}

} // namespace

DepartureRule::Reading DepartureRule::expected(std::string_view text)
{
    Reading reading;
    const std::optional<JsonNode> root = StrictJson::parse(text);
    if (!root) {
        reading.status = google::protobuf::util::InvalidArgumentError("not JSON, or nested too deep");
        return reading;
    }
    if (root->kind != JsonNode::Kind::Object) {
        google::protobuf::util::JsonParseOptions options;
        options.ignore_unknown_fields = true;
        reading.status = google::protobuf::util::JsonStringToMessage(std::string(text), &reading.message, options);
        return reading;
    }

    Rewriting rewriting;
    // Must come before replaced() is read, since this walk fills it.
    const std::string rewritten = rewriting.object(*root, agent::Service2Agent::descriptor(), {});
    const google::protobuf::util::JsonParseOptions strict; // unknown fields refused
    // Only the status of these readings counts: the first failure is the expected result, and the
    // message stays empty.
    for (const std::string& replaced : rewriting.replaced()) {
        agent::Service2Agent scratch;
        reading.status = google::protobuf::util::JsonStringToMessage(replaced, &scratch, strict);
        if (!reading.status.ok())
            return reading;
    }
    reading.status = google::protobuf::util::JsonStringToMessage(rewritten, &reading.message, strict);
    return reading;
}
