#pragma once

#include "agent_service.pb.h"
#include "vamo.pb.h"

#include <QString>

// Log texts of the protocol's enumerations. A value that the enumeration does not name (they are
// open, as every proto3 enumeration) gets "Unknown (<number>)".
QString toString(agent::AgentExecutionStatus status);
QString toString(agent::VamoEnvironment environment);
QString toString(agent::AgentSpecialMessages id);
