#pragma once

#include "agent_service.pb.h"

#include <google/protobuf/stubs/status.h>

#include <string_view>

// What the request form must make of a text: what protobuf's JSON utility makes of it (unknown
// fields ignored), but where the form departs from the utility by design:
// - only strict JSON is read, nested no deeper than the form's limits;
// - members with an empty name, like members the schema does not define, are passed over with
//   their values, whatever those hold (numbers beyond a double's range included);
// - of several members of one oneof the last is the member, and occurrences of it in a row merge;
//   the members it replaces must still read;
// - an enumeration's name is also taken in other letter case and with hyphens for underscores,
//   and a name the enumeration lacks fails the text instead of being dropped.
//
// The rule knows nothing of the form's reader. It reads the text with a JSON reader of its own,
// undoes each departure in the text (drops the members passed over and the null members of
// oneofs, spells enumeration names as the schema does, merges a oneof's last occurrences into
// one and cuts the members they replace out into texts of their own), and has the utility read
// every text so made, now with unknown fields refused: none are left, and an enumeration name
// the enumeration lacks then fails.
class DepartureRule
{
public:
    struct Reading
    {
        google::protobuf::util::Status status;
        agent::Service2Agent message;
    };

    static Reading expected(std::string_view text);
};
