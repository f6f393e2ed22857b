#pragma once

#include "PluginInterface.h"

#include "agent_service.pb.h"

#include <QByteArray>
#include <utility>

// Between the agent and a plug-in, a family's request or response travels as its protobuf
// binary encoding. These turn an envelope's member into a plug-in's request and a plug-in's
// answer into a reply envelope.

QByteArray pack(const google::protobuf::MessageLite& message);

// The plug-in type that carries out the request, and the request's family member as bytes.
// Throws std::runtime_error "Unsupported ActionCase requested: <case>" for an action that no
// plug-in carries out (proxy, none, or one the agent handles itself).
std::pair<PluginType, QByteArray> packAction(const agent::Service2Agent& request);

// A reply whose family member holds the plug-in's answer. Throws std::runtime_error
// "Unable to parse Action" when the bytes are not the family's response, and
// "Unsupported plugin type requested: <type>" for a type without a family.
agent::Agent2Service unpackResponse(const QByteArray& data, PluginType type);
