// BmrPostRestoreRequest: the follow-up action after a bare-metal restore: check the restored
// file systems with the host's checkers, or reboot the host.
#pragma once

#include <string>
#include <vector>

#include "requests/Request.h"

class BmrPostRestoreRequest : public Request {
public:
    explicit BmrPostRestoreRequest(AuthenticatedSocketStream& stream) : Request(stream) {}
    void execute(const net::BmrPostRestoreRequest& request);

    // Runs a host program found through PATH, with standard input from the null device, and
    // answers its wait status; -1 with `startError` set when it could not be started.
    static int runCmd(const std::vector<std::string>& argv, int& startError);

private:
    void doReboot();
    void doFsck(const net::BmrPostRestoreRequest& request);
    void doRebuildSwap();
    void doResizeFS();
};
