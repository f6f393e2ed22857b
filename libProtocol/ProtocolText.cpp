/*
 * Gives enumeration values a text for logs: a status its constant's name, an environment a short
 * code, and a special message id its number alone.
 */
#include "ProtocolText.h"

namespace {

QString unknown(int value)
{
    return QStringLiteral("Unknown (%1)").arg(value);
}

} // namespace

QString toString(agent::AgentExecutionStatus status)
{
    switch (status) {
    case agent::STATUS_OK:
        return QStringLiteral("STATUS_OK");
    case agent::STATUS_INVALID_REQUEST:
        return QStringLiteral("STATUS_INVALID_REQUEST");
    case agent::STATUS_COMMAND_EXECUTION_ERROR:
        return QStringLiteral("STATUS_COMMAND_EXECUTION_ERROR");
    default:
        return unknown(status);
    }
}

QString toString(agent::VamoEnvironment environment)
{
    switch (environment) {
    case agent::Q9_PROD:
        // The codes differ from the constants' names, so a search of the logs needs PRD, not
        // Q9_PROD.
        return QStringLiteral("PRD");
    case agent::Q9_STAGE:
        return QStringLiteral("STG");
    case agent::Q9_DEV:
        return QStringLiteral("DEV");
    default:
        return unknown(environment);
    }
}

QString toString(agent::AgentSpecialMessages id)
{
    return QString::number(static_cast<int>(id));
}
