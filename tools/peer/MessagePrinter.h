// Readable one-line text of protocol messages, for the test peer's output and test logs.
#pragma once

#include <string>
#include <google/protobuf/message.h>

#include "protogen/master.pb.h"

namespace kyt { namespace peer {

// The message in protobuf text format on one line; byte and string fields longer than
// 64 bytes are cut short, so block data stays readable.
std::string DescribeMessage(const google::protobuf::Message& message);

// The names of the fields set in the envelope, e.g. "command_response" ("(empty)" for none).
std::string MessageKind(const net::MasterMessage& message);

}}  // namespace kyt::peer
