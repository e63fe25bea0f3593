/*
 * Runs an executable with the parent's environment plus overrides, sends fixed text to its
 * standard input, and collects its output, error text and exit code through futures on an
 * io_context. The chained setters fill the fields that run reads. run stops the child when
 * mTimeout passes and marks the result as timed out.
 */
#include "vuk/testing/common/ProgramRunner.h"

#include <boost/asio/io_context.hpp>
#include <boost/process.hpp>
#include <future>

namespace bp = boost::process;

ProgramRunner::ProgramRunner(std::string executable) : mExecutable(std::move(executable)) {}

ProgramRunner& ProgramRunner::env(const std::string& name, const std::string& value) {
    mEnv[name] = value;
    return *this;
}

ProgramRunner& ProgramRunner::input(std::string text) {
    mInput = std::move(text);
    return *this;
}

ProgramRunner& ProgramRunner::timeout(std::chrono::milliseconds limit) {
    mTimeout = limit;
    return *this;
}

ProgramRunner::Result ProgramRunner::run(const std::vector<std::string>& args) const {
    boost::asio::io_context io;
    std::future<std::string> out;
    std::future<std::string> err;
    bp::environment environment = boost::this_process::environment();
    for (const auto& entry : mEnv) {
        environment[entry.first] = entry.second;
    }
    bp::opstream in;
    bp::child child(mExecutable, bp::args(args), environment, bp::std_out > out, bp::std_err > err,
                    bp::std_in < in, io);
    in << mInput;
    in.flush();
    // Closing the write end sends end-of-file; without it a child reading all of its input would
    // never finish on its own.
    in.pipe().close();

    Result result;
    // The context is stopped only when the pipes and the exit completed in time. Otherwise
    // terminate and a second run let the futures complete, so get does not wait forever.
    io.run_for(mTimeout);
    if (!io.stopped()) {
        result.timedOut = true;
        child.terminate();
        io.run();
    }
    child.wait();
    result.exitCode = child.exit_code();
    result.out = out.get();
    result.err = err.get();
    return result;
}
