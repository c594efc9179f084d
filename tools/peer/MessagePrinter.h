// Readable one-line text of protocol messages, for the test peer's output and test logs.
#pragma once

#include <string>
#include <google/protobuf/message.h>

#include "protogen/master.pb.h"

namespace kyt { namespace peer {

// The message in protobuf text format on one line. Bytes fields show as their size and
// first bytes in hexadecimal ("<128 bytes: 2b3b...>"), strings over 64 bytes (other than
// log lines) are cut short, protocol versions are hexadecimal, passwords show as "***"; block data stays readable.
std::string DescribeMessage(const google::protobuf::Message& message);

// The names of the fields set in the envelope, e.g. "command_response" ("(empty)" for none).
std::string MessageKind(const net::MasterMessage& message);

}}  // namespace kyt::peer
