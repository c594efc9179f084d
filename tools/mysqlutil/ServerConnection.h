// One client session with a MySQL server over libmariadb: on 127.0.0.1 and a TCP port, or on a
// socket file; statements, one-column queries and quoted literals.
#pragma once

#include <string>
#include <vector>
#include <mysql.h>

namespace mysqlutil {

class ServerConnection {
public:
    ServerConnection();
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // Port 0: through `socketFile`. False with `error` set (the server's text, never a password).
    // `timeoutSeconds` (0: none) bounds every wait for the server to take or answer a statement
    // (the session's read and write time-outs).
    bool Connect(int port, const std::string& socketFile, const std::string& user, const std::string& password,
                 std::string& error, unsigned timeoutSeconds = 0);
    // Runs a statement and discards any result.
    bool Execute(const std::string& sql);
    // A statement in two halves, so that the caller can wait for its answer on Socket() beside
    // other events: Send sends it, ReadResult reads its answer (and discards any result).
    bool Send(const std::string& sql);
    bool ReadResult();
    // Runs a query; each row's columns as text (NULL as empty).
    bool Query(const std::string& sql, std::vector<std::vector<std::string>>& rows);
    // The text as a single-quoted SQL literal, escaped for this session's character set and mode.
    std::string Quote(const std::string& text);
    unsigned ErrorNumber();
    std::string ErrorText();
    // The descriptor of the session's connection (-1 when not connected).
    int Socket();
    void Close();

private:
    bool dropResults();

    MYSQL* m_mysql;
    bool m_connected = false;
};

}  // namespace mysqlutil
