#pragma once

#include "agent_service.pb.h"

#include <QDebug>

// Log forms of statuses and reserved message ids: their texts, as toString gives them.
QDebug operator<<(QDebug debug, agent::AgentExecutionStatus status);
QDebug operator<<(QDebug debug, agent::AgentSpecialMessages id);
