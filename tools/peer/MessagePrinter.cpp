/*
 * Turns protobuf messages into one-line text through TextFormat, with value printers that replace
 * how single values are written. DescribeMessage sets up a fresh printer per call: a default one
 * shortens bytes and strings, and those registered for particular fields take precedence over it.
 * MessageKind works apart from this and only names the fields that are set.
 */
#include "tools/peer/MessagePrinter.h"

#include <cstdio>
#include <memory>
#include <vector>
#include <boost/algorithm/string/trim.hpp>
#include <google/protobuf/text_format.h>

namespace kyt { namespace peer {

namespace {

using google::protobuf::TextFormat;

const std::size_t kShownStringBytes = 64;
const std::size_t kShownBinaryBytes = 16;

// Bytes fields as their size and leading bytes in hexadecimal; long strings cut short.
class ValuePrinter : public TextFormat::FastFieldValuePrinter {
public:
    // Empty bytes give <0 bytes>, 16 bytes show in full, and 20 bytes show as 32 hex digits
    // followed by dots.
    void PrintBytes(const std::string& val, TextFormat::BaseTextGenerator* out) const override {
        std::string text = "<" + std::to_string(val.size()) + " bytes";
        if (!val.empty()) {
            text += ": ";
            char hex[3];
            for (std::size_t i = 0; i < val.size() && i < kShownBinaryBytes; ++i) {
                // Without the cast a byte from 0x80 up could be sign-extended, and the two
                // characters that fit would be ff.
                std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(val[i]));
                text += hex;
            }
            if (val.size() > kShownBinaryBytes) text += "...";
        }
        out->PrintString(text + ">");
    }
    void PrintString(const std::string& val, TextFormat::BaseTextGenerator* out) const override {
        if (val.size() <= kShownStringBytes) {
            TextFormat::FastFieldValuePrinter::PrintString(val, out);
            return;
        }
        // The base class adds the quotes, so the size note follows the closing quote: a 100-byte
        // string shows 64 bytes quoted, then ...(100 bytes).
        TextFormat::FastFieldValuePrinter::PrintString(val.substr(0, kShownStringBytes), out);
        out->PrintString("...(" + std::to_string(val.size()) + " bytes)");
    }
};

// Protocol versions read best in hexadecimal (0x00010020).
class VersionPrinter : public TextFormat::FastFieldValuePrinter {
public:
    void PrintUInt32(uint32_t val, TextFormat::BaseTextGenerator* out) const override {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", val);
        out->PrintString(text);
    }
};

// Passwords are never shown.
class SecretPrinter : public TextFormat::FastFieldValuePrinter {
public:
    // The fixed text hides the length too, and carries its own quotes because the generator writes
    // it as is.
    void PrintString(const std::string&, TextFormat::BaseTextGenerator* out) const override { out->PrintString("\"***\""); }
};

}  // namespace

std::string DescribeMessage(const google::protobuf::Message& message) {
    TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.SetDefaultFieldValuePrinter(new ValuePrinter());
    std::unique_ptr<VersionPrinter> version(new VersionPrinter());
    // Registering takes ownership only when it succeeds; otherwise the unique_ptr still frees the
    // printer.
    if (printer.RegisterFieldValuePrinter(net::SystemVersionInfo::descriptor()->FindFieldByName("proto_version"),
                                          version.get())) {
        version.release();  // the printer owns it now
    }
    // Log lines are shown whole.
    std::unique_ptr<TextFormat::FastFieldValuePrinter> whole(new TextFormat::FastFieldValuePrinter());
    if (printer.RegisterFieldValuePrinter(net::LogMessage::descriptor()->FindFieldByName("message"), whole.get())) {
        whole.release();
    }
    // Each field gets a printer of its own, as the TextFormat printer deletes every one it owns.
    for (const auto* field : {net::DatabaseInfo::descriptor()->FindFieldByName("pass"),
                              net::MySQLStartRestoreRequest::descriptor()->FindFieldByName("password")}) {
        std::unique_ptr<SecretPrinter> secret(new SecretPrinter());
        if (printer.RegisterFieldValuePrinter(field, secret.get())) secret.release();
    }
    std::string text;
    printer.PrintToString(message, &text);
    // Single-line mode can leave a space at the end.
    boost::algorithm::trim(text);
    return text.empty() ? "(empty)" : text;
}

std::string MessageKind(const net::MasterMessage& message) {
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    // Set fields come in ascending field number, so joined names have a stable order.
    message.GetReflection()->ListFields(message, &fields);
    std::string kind;
    for (const auto* field : fields) {
        if (!kind.empty()) kind += "+";
        kind += field->name();
    }
    return kind.empty() ? "(empty)" : kind;
}

}}  // namespace kyt::peer
