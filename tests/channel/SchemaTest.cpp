// The generated protocol classes: field numbers, wire bytes and required-field parsing.
#include <gtest/gtest.h>

#include <string>

#include <google/protobuf/descriptor.pb.h>

#include "protogen/master.pb.h"

namespace {

// Pins down what peers of the protocol depend on: field numbers and names, enumeration values,
// exact serialized bytes, and how incomplete or unknown input is parsed. The first tests read the
// generated descriptors and constants, the later ones serialize small messages and compare them as
// hex, or parse bytes written by hand. A failure here means that the schema no longer matches the
// format these tests expect.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that a byte such as 0xac gives the indexes 10 and 12; as a negative char it
    // would index outside the digits.
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(Schema, MasterMessageFieldsRunOneToThirtySixWithTheirNames) {
    const google::protobuf::Descriptor* d = net::MasterMessage::descriptor();
    // With exactly 36 fields, finding each number from 1 to 36 below also proves that there are no
    // gaps and no numbers beyond.
    ASSERT_EQ(36, d->field_count());
    const char* names[] = {"encrypted_message", "log_message", "backup_request", "block_data_stream",
                           "devices_request", "command_response", "device_list", "backup_response",
                           "auth_response", "agent_status_info", "host_status_info", "file_restore_request",
                           "part_restore_request", "file_info", "file_data", "md5_request", "md5_stream",
                           "md5_request2", "md5_response2", "file_list_request", "file_list",
                           "file_restore_status", "backup_state_notification", "backup_progress",
                           "extent_stream", "mysql_start_restore_request", "mysql_finish_restore_request",
                           "mysql_restore_ident", "bmr_request", "sector_backup_request",
                           "sector_backup_response", "sector_data_stream", "sector_restore_request",
                           "sector_restore_response", "bmr_post_restore_request", "update_partitions_request"};
    for (int i = 1; i <= 36; ++i) {
        const google::protobuf::FieldDescriptor* f = d->FindFieldByNumber(i);
        // Has to stop the test, since the next lines dereference the pointer.
        ASSERT_NE(nullptr, f) << i;
        EXPECT_EQ(names[i - 1], f->name()) << i;
        EXPECT_TRUE(f->is_optional()) << i;
    }
    EXPECT_EQ("net.SectorDataStream", d->FindFieldByNumber(32)->message_type()->full_name());
}

TEST(Schema, EnumerationValues) {
    EXPECT_EQ(4, net::CommandResponse::REQUEST_ERROR);
    EXPECT_EQ(3, net::CommandResponse_eResponse_REQUEST_FINISHED);
    EXPECT_EQ(2, net::LogMessage_eSeverity_Warn);
    EXPECT_EQ(6, net::ContentReiser);
    EXPECT_EQ(4, net::ContentExt4);
    EXPECT_EQ(1, net::DeviceTypeVolume);
    EXPECT_EQ(2, net::AuthResponse_AuthStatus_Rejected);
    EXPECT_EQ(6, net::FileInfo_FileType_FT_FIFO);
    EXPECT_EQ(3, net::BmrPostRestoreRequest_Action_ACTION_RESIZE_FS);
    EXPECT_EQ(1, net::BlockData_BlockCompressionType_ZLIB);
    EXPECT_EQ(1, net::FI_ERROR);
    EXPECT_FALSE(net::AuthResponse_AuthStatus_IsValid(3));
    EXPECT_EQ("CommonProto", net::LogMessage::descriptor()->file()->options().java_outer_classname());
    EXPECT_EQ("MasterProto", net::MasterMessage::descriptor()->file()->options().java_outer_classname());
}

TEST(Schema, GoldenBytes) {
    net::MasterMessage m;
    EXPECT_EQ("", m.SerializeAsString());

    // Asking for the mutable field is enough to make it present. An empty submessage still costs
    // two bytes: the tag 5 * 8 + 2 = 0x2a and the length 0.
    m.mutable_devices_request();
    EXPECT_EQ("2a 00", Hex(m.SerializeAsString()));

    m.Clear();
    m.mutable_command_response()->set_response(net::CommandResponse::REQUEST_ERROR);
    // 0x32 is field 6 with a length, 02 the length, 08 field 1 as a number, and 04 the value.
    EXPECT_EQ("32 02 08 04", Hex(m.SerializeAsString()));

    m.Clear();
    net::LogMessage* log = m.mutable_log_message();
    log->set_severity(net::LogMessage::Warn);
    log->set_message("hi");
    log->set_epoch_utc(300);
    // The inner fields take 2 + 4 + 3 = 9 bytes. 300 is stored seven bits at a time, low part
    // first: 44 with the continuation bit gives ac, and the remaining 2 gives 02.
    EXPECT_EQ("12 09 08 02 12 02 68 69 18 ac 02", Hex(m.SerializeAsString()));

    // Repeated numbers are unpacked: one tag per element.
    m.Clear();
    m.mutable_md5_request2()->add_block_list(1);
    m.mutable_md5_request2()->add_block_list(2);
    // Field 18 gives the tag 18 * 8 + 2 = 146, which is more than seven bits hold and so takes two
    // bytes, 92 01.
    EXPECT_EQ("92 01 04 08 01 08 02", Hex(m.SerializeAsString()));
}

TEST(Schema, RequiredFieldsAndUnknownEnumValues) {
    net::MasterMessage m;
    // Empty input is a valid message here, as no field at the top level is required.
    EXPECT_TRUE(m.ParseFromString(""));
    EXPECT_FALSE(m.has_devices_request());

    // command_response present but empty: its required `response` is missing.
    EXPECT_FALSE(m.ParsePartialFromString(std::string("\x32\x00", 2)) && m.IsInitialized());
    // response = 5 is unknown: kept as an unknown field, so the required field is unset.
    EXPECT_FALSE(m.ParsePartialFromString(std::string("\x32\x02\x08\x05", 4)) && m.IsInitialized());
    // An optional enumeration with an unknown value reads as unset; the message parses.
    net::BlockData block;
    // 08 01 sets field 1 to 1, and 28 07 gives field 5 the unknown value 7.
    ASSERT_TRUE(block.ParseFromString(std::string("\x08\x01\x28\x07", 4)));
    EXPECT_FALSE(block.has_compression());
    // The getter of an unset field returns its default, so callers that must tell the two apart
    // have to ask has_compression first.
    EXPECT_EQ(net::BlockData::QUICKLZ, block.compression());
}

}  // namespace
