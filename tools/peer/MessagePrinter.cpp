#include "tools/peer/MessagePrinter.h"

#include <vector>
#include <boost/algorithm/string/trim.hpp>
#include <google/protobuf/text_format.h>

namespace kyt { namespace peer {

std::string DescribeMessage(const google::protobuf::Message& message) {
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.SetTruncateStringFieldLongerThan(64);
    std::string text;
    printer.PrintToString(message, &text);
    boost::algorithm::trim(text);
    return text.empty() ? "(empty)" : text;
}

std::string MessageKind(const net::MasterMessage& message) {
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    message.GetReflection()->ListFields(message, &fields);
    std::string kind;
    for (const auto* field : fields) {
        if (!kind.empty()) kind += "+";
        kind += field->name();
    }
    return kind.empty() ? "(empty)" : kind;
}

}}  // namespace kyt::peer
