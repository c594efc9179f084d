#include "requests/BmrPostRestoreRequest.h"

#include <cstring>
#include <sys/wait.h>
#include <boost/algorithm/string/join.hpp>

#include "common/PathConvert.h"
#include "common/RunProgram.h"
#include "logging/LogStreams.h"

namespace {

// The checker and its arguments for a content type; empty for a type that is not checked.
// fsck.reiserfs asks for confirmation and checks nothing unless it is given -y.
std::vector<std::string> checkerFor(net::ContentType type) {
    switch (type) {
        case net::ContentExt3: return {"fsck.ext3", "-p", "-f"};
        case net::ContentExt4: return {"fsck.ext4", "-p", "-f"};
        case net::ContentReiser: return {"fsck.reiserfs", "--fix-fixable", "-f", "-y"};
        default: return {};
    }
}

// What went wrong with a program run, in words; empty when it exited with at most
// `worstGoodExit`.
std::string failureOf(int startError, int waitStatus, int worstGoodExit) {
    if (startError != 0) return std::string("could not be started: ") + std::strerror(startError);
    if (waitStatus == -1) return "could not be waited for";
    if (WIFSIGNALED(waitStatus)) return "was ended by signal " + std::to_string(WTERMSIG(waitStatus));
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) > worstGoodExit)
        return "ended with status " + std::to_string(WEXITSTATUS(waitStatus));
    return std::string();
}

}  // namespace

void BmrPostRestoreRequest::execute(const net::BmrPostRestoreRequest& request) {
    switch (request.action()) {
        case net::BmrPostRestoreRequest::ACTION_REBOOT: doReboot(); break;
        case net::BmrPostRestoreRequest::ACTION_FSCK: doFsck(request); break;
        case net::BmrPostRestoreRequest::ACTION_REBUILD_SWAP: doRebuildSwap(); break;
        case net::BmrPostRestoreRequest::ACTION_RESIZE_FS: doResizeFS(); break;
    }
}

void BmrPostRestoreRequest::doFsck(const net::BmrPostRestoreRequest& request) {
    bool broken = false;
    for (const net::DeviceInfo& device : request.devices()) {
        const std::string& path = device.device_path();
        LOG_INFO << "Executing a file system check of device " << path;
        std::vector<std::string> argv = checkerFor(device.content_type());
        // Only an absolute path is a device: anything else could be taken for an option.
        if (argv.empty() || larkspan::framework::ConvertToPath(path).is_relative()) {
            LOG_INFO << "Skipping fsck of device " << path << " as it does not have a supported file system to check";
            continue;
        }
        argv.push_back(path);
        int startError = 0;
        const int status = runCmd(argv, startError);
        // The checkers' exit status: 1 errors corrected, 2 the system should be rebooted,
        // 4 and above errors left (or the check not done).
        const std::string failure = failureOf(startError, status, 3);
        if (!failure.empty()) {
            LOG_ERROR << "The file system check of device " << path << " (" << argv[0] << ") " << failure;
            broken = true;
        } else if (WEXITSTATUS(status) & 2) {
            LOG_WARN << "The file system check of device " << path << " (" << argv[0] << ") ended with status "
                     << WEXITSTATUS(status) << ": the system should be rebooted";
        }
    }
    if (broken)
        sendCommandResponseRequestError();
    else
        sendCommandResponseRequestFinished();
}

void BmrPostRestoreRequest::doReboot() {
    LOG_INFO << "Rebooting machine...";
    // The answer goes first: the host goes down with the connection.
    sendCommandResponseRequestFinished();
    int startError = 0;
    const int status = runCmd({"shutdown", "-r", "now"}, startError);
    const std::string failure = failureOf(startError, status, 0);
    if (!failure.empty()) LOG_WARN << "The reboot command (shutdown -r now) " << failure;
}

void BmrPostRestoreRequest::doRebuildSwap() {
    LOG_DEBUG << "Swap rebuilds not implemented yet";
    sendCommandResponseRequestFinished();
}

void BmrPostRestoreRequest::doResizeFS() {
    LOG_DEBUG << "FS Resizes not implemented yet";
    sendCommandResponseRequestFinished();
}

int BmrPostRestoreRequest::runCmd(const std::vector<std::string>& argv, int& startError) {
    LOG_DEBUG << "Executing '" << boost::algorithm::join(argv, " ") << "'";
    int status = -1;
    startError = runProgramInPath(argv, status);
    return startError == 0 ? status : -1;
}
