/*
 * Starts an executable with the parent's environment plus the stored overrides, writes the stored
 * text to its standard input, and gathers standard output and error into futures serviced by an
 * io_context. The setters return *this so calls can chain before run. run is const and can be
 * called again with other arguments.
 */
#include "vuk/testing/common/ProcessRunner.h"

#include <boost/asio/io_context.hpp>
#include <boost/process.hpp>
#include <future>

namespace bp = boost::process;

ProcessRunner::ProcessRunner(std::string executable) : mExecutable(std::move(executable)) {}

ProcessRunner& ProcessRunner::env(const std::string& name, const std::string& value) {
    mEnv[name] = value;
    return *this;
}

ProcessRunner& ProcessRunner::input(std::string text) {
    mInput = std::move(text);
    return *this;
}

ProcessRunner& ProcessRunner::timeout(std::chrono::milliseconds limit) {
    mTimeout = limit;
    return *this;
}

ProcessRunner::Result ProcessRunner::run(const std::vector<std::string>& args) const {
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
    // Closing the pipe gives the child end-of-file; a child that reads until end of input would
    // otherwise block until the time-out.
    in.pipe().close();

    Result result;
    // The context stops within mTimeout only if all its pipe and exit work finished. Otherwise the
    // child is terminated and the context drained, so the futures hold values before get is
    // called.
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
