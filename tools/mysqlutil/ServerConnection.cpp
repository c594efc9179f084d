/*
 * Wraps one client library handle, from its creation in the constructor to its release in Close.
 * Connect sets the time-outs and the transport and must succeed before statements are run.
 * Execute, and the pair Send and ReadResult, drain every result through dropResults, because the
 * protocol accepts no new statement while one is unread; Query keeps its rows instead. Errors stay
 * in the handle until the next call, so callers read ErrorNumber and ErrorText right after a
 * failure.
 */
#include "tools/mysqlutil/ServerConnection.h"

namespace mysqlutil {

ServerConnection::ServerConnection() : m_mysql(mysql_init(nullptr)) {}

ServerConnection::~ServerConnection() { Close(); }

// May be called repeatedly, as the destructor does after an explicit Close. The handle is not
// created again, so a closed object cannot be reconnected.
void ServerConnection::Close() {
    if (m_mysql) mysql_close(m_mysql);
    m_mysql = nullptr;
    m_connected = false;
}

bool ServerConnection::Connect(int port, const std::string& socketFile, const std::string& user,
                               const std::string& password, std::string& error, unsigned timeoutSeconds) {
    if (!m_mysql) {
        error = "out of memory";
        return false;
    }
    // The limit for connecting is fixed at 10 seconds, whatever `timeoutSeconds` says. These
    // options take effect only when set before mysql_real_connect.
    const unsigned int timeout = 10;
    mysql_options(m_mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (timeoutSeconds > 0) {
        mysql_options(m_mysql, MYSQL_OPT_READ_TIMEOUT, &timeoutSeconds);
        mysql_options(m_mysql, MYSQL_OPT_WRITE_TIMEOUT, &timeoutSeconds);
    }
    // The protocol is set explicitly so that the library does not choose the transport from the
    // host name.
    unsigned int protocol = port == 0 ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    mysql_options(m_mysql, MYSQL_OPT_PROTOCOL, &protocol);
    const char* host = port == 0 ? "localhost" : "127.0.0.1";
    if (!mysql_real_connect(m_mysql, host, user.c_str(), password.c_str(), nullptr, unsigned(port),
                            port == 0 ? socketFile.c_str() : nullptr, 0)) {
        error = mysql_error(m_mysql);
        return false;
    }
    m_connected = true;
    return true;
}

bool ServerConnection::Execute(const std::string& sql) {
    return mysql_real_query(m_mysql, sql.data(), sql.size()) == 0 && dropResults();
}

bool ServerConnection::Send(const std::string& sql) {
    return mysql_send_query(m_mysql, sql.data(), static_cast<unsigned long>(sql.size())) == 0;
}

bool ServerConnection::ReadResult() { return mysql_read_query_result(m_mysql) == 0 && dropResults(); }

bool ServerConnection::dropResults() {
    // Results of statements that return some are read and dropped.
    do {
        // No result together with a nonzero column count means that fetching failed; with a count
        // of 0 the statement simply returned none, as SET does.
        if (MYSQL_RES* result = mysql_store_result(m_mysql)) mysql_free_result(result);
        else if (mysql_field_count(m_mysql) != 0) return false;
    } while (mysql_next_result(m_mysql) == 0);
    // The loop ends both when no result is left and when a later one failed; only the error number
    // tells these apart.
    return mysql_errno(m_mysql) == 0;
}

bool ServerConnection::Query(const std::string& sql, std::vector<std::vector<std::string>>& rows) {
    rows.clear();
    if (mysql_real_query(m_mysql, sql.data(), sql.size()) != 0) return false;
    MYSQL_RES* result = mysql_store_result(m_mysql);
    if (!result) return mysql_field_count(m_mysql) == 0;
    const unsigned columns = mysql_num_fields(result);
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        // The lengths belong to the current row only, and they keep values that contain NUL bytes
        // whole.
        const unsigned long* lengths = mysql_fetch_lengths(result);
        std::vector<std::string> values;
        for (unsigned i = 0; i < columns; ++i) values.emplace_back(row[i] ? std::string(row[i], lengths[i]) : "");
        rows.push_back(std::move(values));
    }
    mysql_free_result(result);
    return true;
}

std::string ServerConnection::Quote(const std::string& text) {
    // In the worst case each byte is escaped to two, plus a terminating NUL: "it's" gets 9 bytes
    // and, in the default SQL mode, uses 5 for it\'s.
    std::string escaped(text.size() * 2 + 1, '\0');
    const unsigned long n = mysql_real_escape_string(m_mysql, &escaped[0], text.data(), text.size());
    if (n != static_cast<unsigned long>(-1)) {
        escaped.resize(n);
        return "'" + escaped + "'";
    }
    // Bytes the character set cannot escape: a hexadecimal literal holds them all the same.
    std::string hex(text.size() * 2 + 1, '\0');
    // Two digits stand for each byte, so "ab" becomes X'6162'.
    hex.resize(mysql_hex_string(&hex[0], text.data(), text.size()));
    return "X'" + hex + "'";
}

unsigned ServerConnection::ErrorNumber() { return mysql_errno(m_mysql); }

std::string ServerConnection::ErrorText() { return mysql_error(m_mysql); }

int ServerConnection::Socket() { return m_connected ? int(mysql_get_socket(m_mysql)) : -1; }

}  // namespace mysqlutil
