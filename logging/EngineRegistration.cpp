/*
 * Builds the process's logging and keeps what it is made of. InitializeLogging prepares the log
 * directory, then hands each target to AttachTarget, which records it for deletion and adds it to
 * the chosen streams. The thread logger calls go through the ThreadLogTarget created there, so
 * before InitializeLogging has run, setting has no effect and getting answers null.
 */
#include "logging/EngineRegistration.h"

#include <cerrno>
#include <iostream>
#include <sys/stat.h>
#include <boost/bind/bind.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/AgentOptions.h"
#include "logging/LogTargets.h"

EngineRegistration* EngineRegistration::m_pInstance = nullptr;

EngineRegistration& EngineRegistration::Instance() {
    if (!m_pInstance) m_pInstance = new EngineRegistration();
    return *m_pInstance;
}

EngineRegistration::~EngineRegistration() {
    for (ILogTarget* t : m_targets) delete t;
}

ILogTarget* EngineRegistration::AttachTarget(ILogTarget* target, bool date,
                                             std::initializer_list<multitarget_logstream*> streams) {
    ILogTarget* attached = target;
    if (date) {
        auto* dated = new PrefixedSuffixedLogTarget(*target);
        dated->prepend(PrefixSuffixMod::Generator(&cur_date_time_local));
        // Listed ahead of the target it wraps, so that the destructor deletes the decorator first.
        m_targets.push_back(dated);
        attached = dated;
    }
    m_targets.push_back(target);
    for (multitarget_logstream* s : streams) s->add_target(attached);
    return attached;
}

void EngineRegistration::InitializeLogging() {
    const AgentOptions& opts = *agentOpts;
    std::cout << "(Dravik KYT Agent) " << "Logging Directory: " << opts.getLogDir().string() << "\n";
    std::cout << "(Dravik KYT Agent) " << "Logging File: " << opts.getLogFile().string() << "\n";
    // One level, root's alone; an existing directory is kept as it is.
    const boost::filesystem::path dir = opts.getLogDir();
    // An existing directory is accepted, but a plain file of that name also gives EEXIST and must
    // fail. errno is saved before is_directory can change it.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int e = errno;
        if (e != EEXIST || !boost::filesystem::is_directory(dir))
            throw boost::filesystem::filesystem_error("cannot create the log directory", dir,
                                                      boost::system::error_code(e, boost::system::system_category()));
    }

    ILogTarget* file = AttachTarget(new FileLogTarget(opts.getLogFile(), opts.getLogFileRolloverBytes()), true,
                                    {&loginfoXXX, &logwarnXXX, &logerrorXXX});
    if (opts.checkDebugCompileMode() || opts.checkUserDebugMode() || opts.checkDeveloperMode()) {
        // `file` is the dated decorator AttachTarget answered, so debug lines carry the date like
        // the others.
        logdebugXXX.add_target(file);
        AttachTarget(new StdoutTarget(), true, {&loginfoXXX, &logdebugXXX, &logwarnXXX, &logerrorXXX});
    }
    // The list in AttachTarget owns this object; m_threadTarget is a second pointer for the calls
    // below and must not be deleted.
    m_threadTarget = new ThreadLogTarget();
    AttachTarget(m_threadTarget, false, {&loginfoXXX, &logwarnXXX, &logerrorXXX});
}

void EngineRegistration::set_thread_logger(ILogTarget* target) {
    if (m_threadTarget) m_threadTarget->Set(target);
}

ILogTarget* EngineRegistration::get_thread_logger() const {
    return m_threadTarget ? m_threadTarget->Get() : nullptr;
}
