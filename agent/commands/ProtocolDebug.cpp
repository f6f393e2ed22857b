/*
 * Streams statuses and reserved ids into QDebug as the text toString() gives them.
 */
#include "ProtocolDebug.h"

#include "ProtocolText.h"

QDebug operator<<(QDebug debug, agent::AgentExecutionStatus status)
{
    debug << toString(status);
    return debug;
}

QDebug operator<<(QDebug debug, agent::AgentSpecialMessages id)
{
    debug << toString(id);
    return debug;
}
