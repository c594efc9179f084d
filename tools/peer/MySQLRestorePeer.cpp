/*
 * Builds the requests that start and finish a secondary MySQL server, sends them through a
 * TestPeer and turns the agent's reply into a MySQLAnswer. StartMySQL and FinishMySQL differ only
 * in the request they build; both go through exchange, which applies the caller's time-out to that
 * one conversation. The mysql-start command parses its text arguments into a MySQLStartSpec, calls
 * StartMySQL and takes its exit status from the last message received.
 */
#include "tools/peer/MySQLRestorePeer.h"

#include <sstream>
#include <stdexcept>

#include "tools/peer/MessagePrinter.h"

namespace kyt { namespace peer {

namespace {

// The time-out is state of the peer, so it is put back on the normal and on the exception path
// alike. Otherwise the 13 hours of a mysql-start would also apply to whatever the peer does next.
MySQLAnswer exchange(TestPeer& peer, const net::MasterMessage& request, std::chrono::milliseconds timeout) {
    const std::chrono::milliseconds saved = peer.Timeout();
    peer.SetTimeout(timeout);
    MySQLAnswer answer;
    try {
        peer.Send(request);
        answer.received = peer.ReceiveUntil(IsCommandResponse);
    } catch (...) {
        peer.SetTimeout(saved);
        throw;
    }
    peer.SetTimeout(saved);
    const net::MasterMessage& last = answer.received.last();
    answer.response = last.command_response().response();
    // The id is looked for only in the message that ended the wait; without one there, uuid stays
    // empty.
    if (last.has_mysql_restore_ident()) answer.uuid = last.mysql_restore_ident().uuid();
    return answer;
}

// Accepts text only if it is a number to its last character: "3307x" stops stoul after 4 of 5
// characters and is refused. The upper bound matters where unsigned long has 64 bits, since
// 4294967296 would otherwise become 0 in the cast. Empty text makes stoul itself throw
// std::invalid_argument.
uint32_t number(const std::string& text, const char* what) {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used, 10);
    if (used != text.size() || value > 0xffffffffUL) throw std::invalid_argument(std::string("bad ") + what);
    return uint32_t(value);
}

}  // namespace

net::MasterMessage MySQLStartRequest(const MySQLStartSpec& spec) {
    net::MasterMessage m;
    net::MySQLStartRestoreRequest* r = m.mutable_mysql_start_restore_request();
    r->set_data_dir(spec.dataDir);
    r->set_base_dir(spec.baseDir);
    r->set_tmp_dir(spec.tmpDir);
    r->set_username(spec.username);
    r->set_password(spec.password);
    r->set_new_port(spec.newPort);
    r->set_innodb_log_files_in_group(spec.innodbLogFilesInGroup);
    r->set_innodb_data_file_path(spec.innodbDataFilePath);
    r->set_innodb_log_file_size(spec.innodbLogFileSize);
    // Left unset when the spec has no value, so that "not given" stays distinct from an empty
    // setting.
    if (spec.innodbFilePerTable) r->set_innodb_file_per_table(*spec.innodbFilePerTable);
    r->set_mysql_major_ver(spec.major);
    r->set_mysql_minor_ver(spec.minor);
    r->set_mysql_bugfix_ver(spec.bugfix);
    r->set_orig_port(spec.origPort);
    return m;
}

net::MasterMessage MySQLFinishRequest(const std::string& uuid) {
    net::MasterMessage m;
    m.mutable_mysql_finish_restore_request()->set_uuid(uuid);
    return m;
}

MySQLAnswer StartMySQL(TestPeer& peer, const MySQLStartSpec& spec, std::chrono::milliseconds timeout) {
    return exchange(peer, MySQLStartRequest(spec), timeout);
}

MySQLAnswer FinishMySQL(TestPeer& peer, const std::string& uuid, std::chrono::milliseconds timeout) {
    return exchange(peer, MySQLFinishRequest(uuid), timeout);
}

PeerCommand MySQLStartCommand() {
    PeerCommand c;
    c.name = "mysql-start";
    c.args = {"DATA_DIR", "NEW_PORT", "ORIG_PORT", "USER", "PASSWORD", "VERSION"};
    c.help = "start a secondary MySQL server on restored files (mysql_start_restore_request); VERSION as 5.0.51";
    c.needsConnection = true;
    c.run = [](CommandContext& ctx, const std::vector<std::string>& a) {
        MySQLStartSpec spec;
        // Only what the command line names is set here; base and temporary directory and the
        // InnoDB settings keep the defaults of MySQLStartSpec.
        spec.dataDir = a.at(0);
        spec.newPort = number(a.at(1), "NEW_PORT");
        spec.origPort = number(a.at(2), "ORIG_PORT");
        spec.username = a.at(3);
        spec.password = a.at(4);
        std::istringstream version(a.at(5));
        char dot1 = 0, dot2 = 0;
        // "5.0.51" gives 5, '.', 0, '.', 51. "5.0" fails because no second separator can be read,
        // and "5-0-51" reads completely but fails the comparison with '.'.
        if (!(version >> spec.major >> dot1 >> spec.minor >> dot2 >> spec.bugfix) || dot1 != '.' || dot2 != '.')
            throw std::invalid_argument("bad VERSION: " + a.at(5));
        // The agent waits for its new server for as long as hours.
        const MySQLAnswer got = StartMySQL(ctx.peer, spec, std::chrono::hours(13));
        ctx.out << "mysql-start: answered with " << DescribeMessage(got.received.last()) << std::endl;
        return ExitStatusOf(got.received.last());
    };
    return c;
}

}}  // namespace kyt::peer
