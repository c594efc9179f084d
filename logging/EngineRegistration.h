// The process-wide registry: owns the log targets and attaches them to the log streams,
// keeps the per-thread log target, and holds the registered engine factory.
#pragma once

#include <initializer_list>
#include <list>
#include <boost/shared_ptr.hpp>

#include "logging/LogStreams.h"

class IEngineFactory;
class ThreadLogTarget;

class EngineRegistration {
public:
    static EngineRegistration& Instance();
    ~EngineRegistration();

    void RegisterFactory(boost::shared_ptr<IEngineFactory> factory) { m_factory = std::move(factory); }
    boost::shared_ptr<IEngineFactory> Factory() const { return m_factory; }

    // Takes ownership of the target (and of the dated decorator made for it) and adds it
    // to each stream; answers the target attached.
    ILogTarget* AttachTarget(ILogTarget* target, bool date, std::initializer_list<multitarget_logstream*> streams);

    // Attaches the log file, standard output (debug and developer modes) and the per-thread
    // target to the four streams, as the options say. Runs once, at start-up.
    void InitializeLogging();

    void set_thread_logger(ILogTarget* target);
    ILogTarget* get_thread_logger() const;

private:
    EngineRegistration() = default;

    boost::shared_ptr<IEngineFactory> m_factory;
    ThreadLogTarget* m_threadTarget = nullptr;
    std::list<ILogTarget*> m_targets;
    static EngineRegistration* m_pInstance;
};
