#pragma once

// The agent's version: sent in the Register message and naming the group of the persisted
// session counters, so that each version counts its runs separately.
inline constexpr char AgentVersion[] = "5.3.2.13";
